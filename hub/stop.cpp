// The stop path. The tasks are published under a lock, so that a stop that
// comes from a signal while the teardown runs never walks freed tasks.
#include "hub/stop.h"

#include <mutex>

#include "common/state.h"
#include "net/listen.h"
#include "session/task.h"
#include "serial/endpoint.h"

namespace {
std::mutex session_tasks_lock; // guards session_tasks
K_SO_TASK *session_tasks = nullptr;
} // namespace

void stop_bridge_sessions(K_SO_TASK *tasks)
{
    std::lock_guard<std::mutex> g(session_tasks_lock);
    session_tasks = tasks;
}

void stop_bridge()
{
    proc::cb_terminate = true;
    proc::cb_shutdown = true;
    listen_shutdown();
    {
        std::lock_guard<std::mutex> g(session_tasks_lock);
        if (session_tasks)
            for (unsigned i = 0; i < proc::cw_connections; ++i)
                session_tasks[i].tls.wake();
    }
    h_pipe.interrupt();
    proc::ev_connected.set();
    if (proc::ev_line_watch.exists())
        proc::ev_line_watch.set();
}
