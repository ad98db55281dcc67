// The one end of every session. Whoever saw the end first (the worker's
// receive, a sender on another thread, the flusher, the decoder of a kind),
// the worker ends the session here and decides here whether it is said.
#include "session/end.h"

#include <cerrno>

#include "common/console.h"
#include "common/printable.h"
#include "common/state.h"
#include "session/hub_link.h"
#include "session/line_changes.h"
#include "session/task.h"
#include "telnet/parser.h"

namespace {

// Ends that nobody need hear of: the peer left, or the bridge is stopping.
bool quiet_receive_error(int e)
{
    return e == ECONNABORTED || e == ECONNRESET || e == EINTR || e == ENOTCONN || e == EPIPE;
}

// The TLS error of a direction, with the library's reason when it gave one.
void say_tls_failure(K_SO_TASK *task, const char *direction)
{
    k_tls_t &t = task->tls;
    const char *reason = t.tls_reason.load();
    if (reason)
        con_printf("\n!! %s(%u)  TLS error %i: %s  so %i %i\n", direction, task->task_id,
                   t.tls_error.load(), reason, t.so.load().number(), t.so_copy);
    else
        con_printf("\n!! %s(%u)  TLS error %i  so %i %i\n", direction, task->task_id,
                   t.tls_error.load(), t.so.load().number(), t.so_copy);
}

void say_receive_failure(K_SO_TASK *task, int e)
{
    k_tls_t &t = task->tls;
    if (e == EPROTO) {
        say_tls_failure(task, "recv");
        return;
    }
    con_printf("\n!! recv(%u)  so %i %i\n", task->task_id, t.so.load().number(), t.so_copy);
    report_error(uint32_t(e), "");
}

void say_send_failure(K_SO_TASK *task, int e)
{
    if (e == EPROTO)
        say_tls_failure(task, "send");
    else
        report_error(uint32_t(e), "send(so, msg, size_w, SO_SEND_FLAGS)");
}

// What another thread ended the session for (why, as the channel kept it),
// said; false when none did.
bool say_channel_end(K_SO_TASK *task, const end_reason &why)
{
    k_tls_t &t = task->tls;
    switch (why.cause) {
    case end_cause::queue_limit:
        con_printf("\n!! send(%u)  output queue over its limit of %zu bytes: session ended  "
                   "so %i %i\n",
                   task->task_id, t.out_queue.capacity(), t.so.load().number(), t.so_copy);
        return true;
    case end_cause::stalled:
        con_printf("\n!! send(%u)  no byte taken for %i ms: session ended  so %i %i\n",
                   task->task_id, why.stall_ms, t.so.load().number(), t.so_copy);
        return true;
    case end_cause::send_failed:
        // The flusher ends a session whose peer reset it as any other
        // failed send: that end is quiet, as the receive's is.
        if (!quiet_receive_error(-why.error))
            say_send_failure(task, -why.error);
        return true;
    default:
        return false;
    }
}

// The line of a refusal, or of an opening that failed for a reason worth
// a line.
void say_refusal(K_SO_TASK *task, const end_reason &why)
{
    k_tls_t &t = task->tls;
    unsigned id = task->task_id;
    int detail_size = int(why.detail.size());
    const char *detail = why.detail.data();
    switch (why.what) {
    case refusal::none:
        return;
    case refusal::tls_no_certificate:
        con_printf("\n!! server_%02u  TLS client refused: no certificate loaded  so %i %i\n", id,
                   t.so.load().number(), t.so_copy);
        return;
    case refusal::tls_handshake:
        con_printf("\n!! server_%02u  TLS handshake failed: %.*s  so %i %i\n", id, detail_size,
                   detail, t.so.load().number(), t.so_copy);
        return;
    case refusal::tls_only:
        con_printf("\n!! server_%02u  refused: not TLS, and only TLS is served  so %i\n", id,
                   t.so.load().number());
        return;
    case refusal::browser_header: {
        char shown[64];
        printable_copy(detail, why.detail.size(), shown, sizeof shown);
        con_printf("\n!! server_%02u  %s session refused: its first bytes carry a web browser's "
                   "header (%s:), nothing passed on  so %i\n",
                   id, task->kind_name(), shown, t.so.load().number());
        return;
    }
    case refusal::telnet_sub_too_long:
        con_printf("\n!! recv(%u)  Telnet subnegotiation longer than %zu bytes: session ended"
                   "  so %i %i\n",
                   id, k_tn_sub_max, t.so.load().number(), t.so_copy);
        return;
    case refusal::websocket_origin:
        con_printf("\n!! server_%02u  WebSocket upgrade refused: %s  so %i\n", id, task->kind_note,
                   t.so.load().number());
        return;
    case refusal::websocket_frame:
        con_printf("\n!! recv(%u)  WebSocket frame refused: %.*s  so %i %i\n", id, detail_size,
                   detail, t.so.load().number(), t.so_copy);
        return;
    }
}

// Says why the session ends, when that is to be said. Returns whether the
// connection is still whole, so that a goodbye can go out on it.
bool say_why(K_SO_TASK *task, const end_reason &why)
{
    say_refusal(task, why);
    if (say_channel_end(task, task->tls.ended()))
        return false; // reset, or failed: nothing more goes out
    bool stopping = proc::cb_terminate || !task->cb_active;
    if (why.cause != end_cause::receive_failed)
        return true;
    int e = -why.error;
    if (stopping || quiet_receive_error(e))
        return e != ECONNRESET && e != ECONNABORTED && e != EPIPE;
    say_receive_failure(task, e);
    return e == EPROTO; // the engine's alert has gone; its goodbye writes nothing more
}

void print_fin(K_SO_TASK *task, uint32_t n)
{
    if (!proc::cb_messages)
        return;
    if (!proc::cb_listen) {
        con_printf(":: client_%02u.fin  active %02u  so %i\n", task->task_id, n,
                   task->tls.so_copy);
        return;
    }
    if (proc::cb_line_open.exchange(false))
        con_printf("\n\n");
    con_printf(":: server_%02u.fin  active %02u/%02u  so %i\n", task->task_id, n,
               proc::cw_connections, task->tls.so_copy);
}

} // namespace

end_reason receive_end(int64_t r)
{
    if (r == 0)
        return {end_cause::peer_closed};
    return {end_cause::receive_failed, int(r)};
}

void end_session(K_SO_TASK *task, const end_reason &why)
{
    bool whole = say_why(task, why);
    task->kind.load()->goodbye(task, why);
    if (!task->cb_udp_task) {
        if (whole)
            task->tls.goodbye();
        task->tls.close_socket();
    }
    task->cb_serving = false;
    task->cb_in_use = false;
    task->kind = &k_raw_kind;
    task->end_state();
    uint32_t n = proc::active_sessions.fetch_sub(1) - 1;
    print_fin(task, n);
    // What the session changed on the serial line does not outlive it.
    line_session_ended(task);
    task->hub->reader_recount(); // the reader looks again who serves
}
