// Waiting for sockets: the poller, one thread's wait for any of many sockets
// to take bytes again (epoll on Linux), which another thread can wake; and
// one thread's wait for input on one socket. Each call returns 0 (or a
// count) or a negative error code (os/error.h).
#pragma once
#include <cstdint>

#include "os/socket.h"

namespace os {

class poller {
public:
    poller() = default;
    ~poller() { close(); }
    poller(const poller &) = delete;
    poller &operator=(const poller &) = delete;

    // Makes the poller and its wake-up. Returns 0 or the error. Once, before
    // any other call.
    int open();
    // Releases both; safe when open failed or never ran. When no thread
    // waits.
    void close();
    bool is_open() const { return queue != -1; }

    // Watches s until forget: wait reports tag once s can take bytes.
    // Returns 0 or the error. Any thread.
    int watch_writable(socket_handle s, void *tag);
    // Stops watching s. Returns 0 or the error. Any thread.
    int forget(socket_handle s);
    // Ends a wait now, or the next one if none runs. Any thread.
    void wake();
    // Waits at most timeout_ms (-1: no limit) for watched sockets that can
    // take bytes, or a wake; a wake-up is consumed here. Returns how many
    // tags it put in tags (at most max; 0 after a wake or the time limit),
    // or the error. EINTR gives 0. The waiting thread only.
    int wait(void **tags, int max, int timeout_ms);

private:
    intptr_t queue = -1;  // the system's poller (the epoll fd)
    intptr_t waker = -1;  // what wake signals (an eventfd)
};

// Waits at most timeout_ms until at least `bytes` bytes wait on s (or the
// peer closed, or an error is pending). Returns 1 when they do, 0 at the
// time limit, or the error. EINTR is retried.
int wait_for_bytes(socket_handle s, int bytes, int timeout_ms);

} // namespace os
