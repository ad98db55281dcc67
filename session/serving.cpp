// A session that serves: the line that says what it is, the mark that
// lets the serial reader send to it, and its receives.
#include "session/serving.h"

#include <cstdio>

#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "session/hub_link.h"
#include "session/task.h"

namespace {

// The UDP server's session serves from its first datagram on.
void udp_session_starts(K_SO_TASK *task)
{
    char peer[k_endpoint_text_size];
    con_printf("\r:: SYN from %s  UDP\n", endpoint_text(datagram_peer(), peer, sizeof peer));
    task->cb_in_use = true;
    task->cb_serving = true;
    task->hub->wake_reader();
}

// What the session line says after the kind: "  client SUBJECT" for a TLS
// client with a certificate, and the kind's own note.
void session_notes(K_SO_TASK *task, char *out, size_t size)
{
    snprintf(out, size, "%s%s%s%s", task->client_name[0] ? "  client " : "", task->client_name,
             task->kind_note[0] ? "  " : "", task->kind_note);
}

const char *client_kind(K_SO_TASK *task)
{
    if (task->tls.transport.load() == &k_datagram_transport)
        return "UDP";
    return task->kind_name();
}

// When another session started or ended since this one's SYN line, what is
// not printed there and that line stays open; what the session line would
// add goes on a line of its own then, and so does what, when always. In the
// journal, where lines never merge, it always completes its own line.
void complete_line(K_SO_TASK *task, const char *what, bool always)
{
    if (!proc::cb_messages)
        return;
    char notes[2 * (2 + k_session_note_size + 8)];
    session_notes(task, notes, sizeof notes);
    if (proc::active_sessions.load() == task->active_at_start || con_journal()) {
        proc::cb_line_open = false;
        con_printf("%s%s\n", what, notes);
    } else if (notes[0] || always) {
        con_printf("\n:: server_%02u  %s%s\n", task->task_id, what, notes);
    }
}

} // namespace

void say_kind(K_SO_TASK *task, const char *what) { complete_line(task, what, false); }

void say_outcome(K_SO_TASK *task, const char *what) { complete_line(task, what, true); }

// The session serves before its kind is printed: whoever reads the line may
// count on the session taking data from then on.
void serve_session(K_SO_TASK *task)
{
    set_receive_timeout(task->tls.so.load(), 0);
    task->cb_serving = true;
    say_kind(task, task->kind_name());
    task->hub->wake_reader();
}

void serve_client_session(K_SO_TASK *task)
{
    uint32_t n = proc::active_sessions.fetch_add(1) + 1;
    if (proc::cb_messages)
        con_printf(":: client_%02u.working  active %02u  so %i  %s\n", task->task_id, n,
                   task->tls.so.load().number(), client_kind(task));
}

int64_t receive_session(K_SO_TASK *task, uint64_t carry)
{
    if (!task->cb_udp_task)
        return task->tls.recv(task->pRAM + carry, proc::buffer_size - 1 - carry);
    int64_t r = task->tls.recv(task->pRAM, proc::buffer_size);
    if (r > 0 && (!task->cb_serving || !task->cb_in_use))
        udp_session_starts(task);
    return r;
}
