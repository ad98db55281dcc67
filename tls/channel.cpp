// The plain paths of the session channel: a receive and a whole send on the
// session socket, and the socket's shutdown and close.
#include "tls/channel.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void k_tls_t::attach(int fd)
{
    std::lock_guard<std::mutex> s(send_lock);
    std::lock_guard<std::mutex> g(so_lock);
    so_copy = fd;
    so = fd;
    cb_shut = false;
}

int64_t k_tls_t::recv(void *buffer, uint64_t size)
{
    int fd = so.load();
    for (;;) {
        ssize_t r = ::recv(fd, buffer, size_t(size), 0);
        if (r > 0)
            return r;
        wsa_error = r == 0 ? 0 : errno;
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Waits until fd can take more bytes or the stall deadline passes. Returns
// 0 when it can, ETIMEDOUT at the deadline, or the errno of poll.
static int wait_writable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, int(left.count()) + 1);
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

int64_t k_tls_t::send_locked(const void *data, uint64_t size)
{
    int fd = so.load();
    if (fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    uint64_t left = size;
    auto stall = std::chrono::milliseconds(k_send_stall_timeout_ms);
    auto deadline = std::chrono::steady_clock::now() + stall;
    while (left > 0) {
        ssize_t r = ::send(fd, p, size_t(left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            left -= uint64_t(r);
            deadline = std::chrono::steady_clock::now() + stall; // it moves
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int e = wait_writable(fd, deadline);
            if (e == 0)
                continue;
            if (e == ETIMEDOUT)
                shutdown_socket(); // a stalled peer: its session ends
            errno = e;
        }
        return -1;
    }
    return int64_t(size);
}

int64_t k_tls_t::send(const void *data, uint64_t size)
{
    std::lock_guard<std::mutex> g(send_lock);
    return send_locked(data, size);
}

void k_tls_t::shutdown_socket()
{
    std::lock_guard<std::mutex> g(so_lock);
    int fd = so.load();
    if (fd >= 0 && !cb_shut) {
        cb_shut = true;
        shutdown(fd, SHUT_RDWR);
    }
}

void k_tls_t::close_socket()
{
    int fd = so.load();
    if (fd < 0)
        return;
    if (cb_abort_close) {
        cb_abort_close = false;
        linger reset{1, 0}; // close with a reset, not a FIN
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    shutdown_socket(); // wakes a sender blocked on this socket first
    {
        std::lock_guard<std::mutex> s(send_lock);
        std::lock_guard<std::mutex> g(so_lock);
        so = -1;
        cb_shut = false;
    }
    ::close(fd);
}
