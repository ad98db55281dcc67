// The shared listening socket, guarded by one lock against a shutdown
// racing its close.
#include "net/listen.h"

#include <atomic>
#include <mutex>

#include "common/state.h"

namespace {
std::mutex listen_lock;
std::atomic<os::socket_handle> so_listen{os::invalid_socket};
// Set while the handle is still valid, so listen_open turns false before listen_close runs.
std::atomic<bool> cb_listen_shut{false};
} // namespace

void listen_set(os::socket_handle so)
{
    std::lock_guard<std::mutex> g(listen_lock);
    so_listen = so;
    cb_listen_shut = false;
}

os::socket_handle listen_socket() { return so_listen.load(); }

bool listen_open() { return so_listen.load().valid() && !cb_listen_shut.load(); }

void listen_shutdown()
{
    std::lock_guard<std::mutex> g(listen_lock);
    // The exchange lets one caller through; later calls do nothing until listen_set clears the
    // flag.
    if (so_listen.load().valid() && !cb_listen_shut.exchange(true))
        os::socket_shutdown(so_listen.load(), os::shut::both);
}

void listen_close()
{
    std::lock_guard<std::mutex> g(listen_lock);
    // Withdrawn under the lock before closing, so a later listen_shutdown cannot hit a reused
    // descriptor number.
    os::socket_handle so = so_listen.exchange(os::invalid_socket);
    if (so.valid())
        os::socket_close(so);
}
