// The serial reader: the one thread that reads the serial endpoint. It waits
// while no session serves, and hands each chunk it reads to every serving
// session in task order from its one buffer, without a copy. It reads no
// faster than the fastest session takes the bytes: while every serving
// session still has bytes queued, one more chunk would only be queued too.
#include "hub/reader.h"

#include <cerrno>

#include "common/console.h"
#include "common/state.h"
#include "channel/flusher.h"
#include "hub/stop.h"
#include "serial/endpoint.h"
#include "session/task.h"

namespace {

// How long one wait for room lasts before the sessions are counted again.
constexpr int k_room_recheck_ms = 50;
// While no session serves, how often the reader looks whether the serial
// side is still there, so that a device pulled out is noticed.
constexpr int k_idle_check_ms = 500;

// Waits until a session serves, or the serial side hangs up (then the read
// that follows tells how it ended).
void wait_for_a_session()
{
    while (proc::ev_connected.exists()) {
        int r = proc::ev_connected.wait_for(k_idle_check_ms);
        if (r != 0 || h_pipe.hung_up())
            return;
    }
}

unsigned count_serving(K_SO_TASK *tasks)
{
    unsigned n = 0;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        n += tasks[i].cb_serving ? 1 : 0;
    return n;
}

// Waits while every serving session has bytes queued. A session that makes
// no progress is ended by its own limits, so the wait is bounded.
void wait_for_room(K_SO_TASK *tasks)
{
    for (;;) {
        unsigned serving = count_serving(tasks);
        if (serving == 0 || flusher_queued_sessions() < serving || proc::cb_terminate)
            return;
        flusher_wait_room(serving, k_room_recheck_ms);
    }
}

// Sends to every serving session; true when any took the data.
bool fan_out(K_SO_TASK *tasks, const uint8_t *data, uint64_t n)
{
    bool taken = false;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (tasks[i].cb_serving) {
            tasks[i].send_data(data, n);
            taken = true;
        }
    return taken;
}

} // namespace

int pipe_loop(K_SO_TASK *tasks)
{
    bool wait = true;
    for (;;) {
        if (wait)
            wait_for_a_session();
        wait_for_room(tasks);
        size_t n = 0;
        int error = h_pipe.read(proc::pipe_buffer, proc::read_size, n);
        if (error == -ECANCELED) {
            wait = count_serving(tasks) == 0;
            continue;
        }
        if (error != 0)
            return error; // stopped; a failure was reported
        if (n == 0) {
            wait = false;
            continue;
        }
        bool taken = fan_out(tasks, proc::pipe_buffer, n);
        if (proc::cb_echo)
            raw_write_stderr(proc::pipe_buffer, n);
        wait = !taken;
    }
}

// The serial side has ended: what the sessions still have queued leaves
// before they are closed, unless a stop was asked for. The flusher ends a
// session that stops taking bytes, so this ends too.
static void drain_queues()
{
    while (flusher_queued_sessions() > 0 && !proc::cb_shutdown)
        flusher_wait_room(1, k_room_recheck_ms);
}

void *bootstrap_p(void *arg)
{
    pipe_loop(static_cast<K_SO_TASK *>(arg));
    drain_queues();
    stop_bridge();
    return nullptr;
}
