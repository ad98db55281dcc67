// The shared listening socket, guarded by one lock against a shutdown
// racing its close.
#include "net/listen.h"

#include <atomic>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "common/state.h"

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
