// The life of a session on either side: its opening, its receive path
// and, in end_session, its end.
#include "session/life.h"

#include <cstdio>

#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "session/detect.h"
#include "session/end.h"
#include "session/receive.h"
#include "session/serving.h"
#include "session/task.h"

namespace {

void print_syn(K_SO_TASK *task, uint32_t n, os::socket_handle s)
{
    if (!proc::cb_messages)
        return;
    if (task->cb_udp_task) {
        con_printf("\n\n");
        return;
    }
    char peer[k_endpoint_text_size];
    con_printf("\r:: SYN from %s  :: server_%02u.working  active %02u/%02u  so %i  ",
               endpoint_text(task->peer, peer, sizeof peer), task->task_id, n,
               proc::cw_connections, s.number());
    proc::cb_line_open = true;
}

} // namespace

int64_t open_server_session(K_SO_TASK *task, os::socket_handle s)
{
    task->client_name[0] = task->kind_note[0] = '\0';
    task->open_end = {end_cause::not_opened};
    uint32_t n = proc::active_sessions.fetch_add(1) + 1;
    task->active_at_start = n;
    task->cb_in_use = true;
    print_syn(task, n, s);
    if (task->cb_udp_task)
        return 0; // a datagram is data: a UDP session detects nothing
    set_keepalive(s);
    set_receive_timeout(s, int(proc::detect_window_ms));
    task->tls.attach(s);
    // After the attach: either the stop sees this socket and wakes it, or
    // this session sees that the bridge has stopped.
    if (proc::cb_shutdown)
        return -1;
    return detect_session(task, s);
}

void run_server_session(K_SO_TASK *task, os::socket_handle s)
{
    int64_t held = open_server_session(task, s);
    end_reason why = held < 0 ? task->open_end : end_reason{end_cause::stopping};
    if (held >= 0 && !proc::cb_shutdown) {
        if (!task->cb_udp_task)
            serve_session(task);
        why = receive_loop(task, uint64_t(held));
    }
    end_session(task, why);
}

bool run_client_session(K_SO_TASK *task)
{
    while (task->cb_active) {
        if (task->cb_in_use && task->tls.so.load().valid()) {
            serve_client_session(task);
            end_session(task, receive_loop(task));
            return true;
        }
        if (!task->ev_start.exists() || !task->ev_start.wait() || !task->ev_start.exists())
            return false;
    }
    return false;
}
