// The worker of a session task. It waits for its start signal, then, as a
// server, accepts one connection after another on the shared listening
// socket (the UDP server's task waits for datagrams instead) and hands each
// to the session's life (session/life.h); as a client it lets the session
// serve the one connection the main thread made for it.
#include "hub/worker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/console.h"
#include "common/state.h"
#include "hub/stop.h"
#include "net/access.h"
#include "net/listen.h"
#include "net/stream.h"
#include "session/life.h"
#include "session/task.h"

namespace {

// After an accept fails for want of descriptors or memory, the server waits
// this long for some to free up before it accepts again.
constexpr int k_accept_retry_ms = 100;

// An accept failure is reported once until an accept succeeds again.
std::atomic<bool> cb_accept_starved{false};

// What a failed accept means for the accept loop.
enum class accept_verdict { again, stop };

void report_accept_failure(K_SO_TASK *task, int e)
{
    con_printf("!! server %02u  accept(so_listen:%i, (sockaddr *) &addr_listen:%08llx, "
               "&addr_listen_size:%u)\n",
               task->task_id, listen_socket().number(), (unsigned long long)(uintptr_t)&task->peer,
               os::socket_address_room());
    report_error(uint32_t(e), nullptr);
}

bool is_shortage(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Out of descriptors or memory: the server stays up. Reported once (until a
// task that waited accepts again), then the task waits for some to free up
// and accepts again.
accept_verdict accept_starved(K_SO_TASK *task, int e)
{
    if (!cb_accept_starved.exchange(true)) {
        report_accept_failure(task, e);
        con_printf("!! server %02u  accepting again every %u ms\n", task->task_id,
                   unsigned(k_accept_retry_ms));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(k_accept_retry_ms));
    return accept_verdict::again;
}

// Sorts a failed accept by what it means: a client that gave up before it
// was accepted, a shortage that passes, the listener gone (the bridge is
// stopping), or a failure that stops the bridge.
accept_verdict accept_failed(K_SO_TASK *task, int e)
{
    if (e == ECONNABORTED || e == EPROTO)
        return accept_verdict::again;
    if (!listen_open() || e == EINVAL) {
        stop_bridge(); // the listening socket was shut down
        return accept_verdict::stop;
    }
    if (proc::cb_terminate)
        return accept_verdict::stop;
    if (is_shortage(e))
        return accept_starved(task, e);
    task->cb_active = false;
    report_accept_failure(task, e);
    proc::cb_run_failed = true;
    stop_bridge();
    return accept_verdict::stop;
}

// The accept loop of one task: 0 when the bridge stops, -1 after a failed
// accept.
int server_loop(K_SO_TASK *task)
{
    bool starved = false; // this task waited for descriptors or memory
    while (!proc::cb_terminate) {
        os::socket_handle s = listen_socket();
        if (!task->cb_udp_task) {
            if (int e = accept_next(listen_socket(), &s, &task->peer)) {
                if (accept_failed(task, -e) != accept_verdict::again)
                    return -1;
                starved = starved || is_shortage(-e);
                continue;
            }
            if (starved)
                cb_accept_starved = starved = false; // the shortage is over
            // A peer from elsewhere holds no session: closed before
            // detection, before it is counted.
            if (!access_allowed(task->peer)) {
                access_refuse_connection(s, task->peer);
                continue;
            }
        }
        run_server_session(task, s);
    }
    return 0;
}

} // namespace

void *bootstrap_rw(void *arg)
{
    K_SO_TASK *task = static_cast<K_SO_TASK *>(arg);
    if (task->ev_start.exists() && task->ev_start.wait() && task->ev_start.exists()) {
        if (proc::cb_listen)
            server_loop(task);
        else if (run_client_session(task))
            stop_bridge(); // the first connection of a client's run that ends ends the run
    }
    task->cb_active = false;
    if (task->cb_udp_task)
        task->tls.so = os::invalid_socket; // the bound socket belongs to the listener
    else
        task->tls.close_socket();
    return nullptr;
}
