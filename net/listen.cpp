// The shared listening socket. Linux does not wake a thread blocked in
// accept() when another thread closes the fd, so the socket is shut down to
// wake the waiters and closed only once they have all gone.
#include "net/listen.h"

#include <atomic>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "common/state.h"
#include "net/task.h"

namespace proc {
std::atomic<bool> cb_shutdown{false};
}

namespace {
std::mutex listen_lock;
std::atomic<int> so_listen{-1};
std::atomic<bool> cb_listen_shut{false};
} // namespace

void listen_set(int so)
{
    std::lock_guard<std::mutex> g(listen_lock);
    so_listen = so;
    cb_listen_shut = false;
}

int listen_socket() { return so_listen.load(); }

bool listen_open() { return so_listen.load() >= 0 && !cb_listen_shut.load(); }

void listen_shutdown()
{
    std::lock_guard<std::mutex> g(listen_lock);
    if (so_listen.load() >= 0 && !cb_listen_shut.exchange(true))
        shutdown(so_listen.load(), SHUT_RDWR);
}

void listen_close()
{
    std::lock_guard<std::mutex> g(listen_lock);
    int fd = so_listen.exchange(-1);
    if (fd >= 0)
        close(fd);
}

namespace {
// Held while stop_bridge walks the tasks, so the teardown can take them away.
std::mutex session_tasks_lock;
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
                session_tasks[i].tls.shutdown_socket();
    }
    K_SO_TASK::h_pipe.interrupt();
    proc::ev_connected.set();
}
