// The one end of every session. Whoever saw the end first (the worker's
// receive, a sender on another thread, the flusher, the decoder of a kind),
// the worker ends the session here and decides here whether it is said.
#include "session/end.h"

#include <cerrno>

#include "common/console.h"
#include "common/state.h"
#include "serial/endpoint.h"
#include "session/line_changes.h"
#include "session/task.h"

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
                   t.tls_error.load(), reason, t.so.load(), t.so_copy);
    else
        con_printf("\n!! %s(%u)  TLS error %i  so %i %i\n", direction, task->task_id,
                   t.tls_error.load(), t.so.load(), t.so_copy);
}

void say_receive_failure(K_SO_TASK *task, int e)
{
    k_tls_t &t = task->tls;
    if (e == EPROTO) {
        say_tls_failure(task, "recv");
        return;
    }
    con_printf("\n!! recv(%u)  so %i %i\n", task->task_id, t.so.load(), t.so_copy);
    report_error(uint32_t(e), "");
}

void say_send_failure(K_SO_TASK *task, int e)
{
    if (e == EPROTO)
        say_tls_failure(task, "send");
    else
        report_error(uint32_t(e), "send(so, msg, size_w, SO_SEND_FLAGS)");
}

// What another thread ended the session for, said; false when none did.
bool say_channel_end(K_SO_TASK *task)
{
    k_tls_t &t = task->tls;
    switch (t.end_cause.load()) {
    case k_ended_queue_limit:
        con_printf("\n!! send(%u)  output queue over its limit of %zu bytes: session ended  "
                   "so %i %i\n",
                   task->task_id, t.out_queue.capacity(), t.so.load(), t.so_copy);
        return true;
    case k_ended_stalled:
        con_printf("\n!! send(%u)  no byte taken for %i ms: session ended  so %i %i\n",
                   task->task_id, t.end_error.load(), t.so.load(), t.so_copy);
        return true;
    case k_ended_send_failed:
        say_send_failure(task, -t.end_error.load());
        return true;
    default:
        return false;
    }
}

// Says why the session ends, when that is to be said. Returns whether the
// connection is still whole, so that a goodbye can go out on it.
bool say_why(K_SO_TASK *task, const end_reason &why)
{
    if (say_channel_end(task))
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
    h_pipe.cancel_read(); // the reader looks again who serves
}
