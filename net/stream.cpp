// accept, connect and peeking, with EINTR retried.
#include "net/stream.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/clock.h"
#include "net/sockopt.h"

int accept_next(int so, net_address *peer)
{
    *peer = net_address{};
    socklen_t size = sizeof peer->u;
    int s;
    do
        s = accept4(so, peer->get(), &size, SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    if (s < 0)
        return -errno;
    peer->size = size;
    return s;
}

namespace {

int set_blocking(int so, bool blocking)
{
    int flags = fcntl(so, F_GETFL);
    if (flags < 0)
        return -errno;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(so, F_SETFL, flags) == 0 ? 0 : -errno;
}

// Waits for a connect in progress until it is done or the time is up.
// 0 when connected, else -errno.
int finish_connect(int so, int64_t deadline_ms)
{
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return -ETIMEDOUT;
        pollfd p{so, POLLOUT, 0};
        int n = poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -ETIMEDOUT;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(so, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return -errno;
        // A socket shut down while it connected reports no error on some
        // kernels, yet it is no connection.
        if (error == 0 && (p.revents & (POLLHUP | POLLERR)))
            error = ECONNABORTED;
        return -error;
    }
}

} // namespace

// A blocking connect would wait for the kernel's own SYN retries, two
// minutes and more; a client with another address to try must not.
int connect_to(int so, const net_address &addr, int timeout_ms)
{
    int64_t deadline = monotonic_ms() + timeout_ms;
    if (int e = set_blocking(so, false))
        return e;
    int e = 0;
    if (connect(so, addr.get(), addr.size) != 0)
        e = errno == EINPROGRESS || errno == EINTR ? finish_connect(so, deadline) : -errno;
    int restored = set_blocking(so, true);
    return e ? e : restored;
}

ssize_t peek_bytes(int so, void *buffer, size_t size)
{
    ssize_t r;
    do
        r = recv(so, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r >= 0 ? r : -errno;
}

// The low-water mark makes poll wake for the count asked for, not for the
// bytes that already wait; it is put back to one byte after the wait.
int wait_for_bytes(int so, size_t bytes, int timeout_ms)
{
    if (int e = set_receive_low_water(so, int(bytes)))
        return e;
    pollfd p{so, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    int e = n < 0 ? -errno : 0;
    set_receive_low_water(so, 1);
    return e ? e : (n > 0 ? 1 : 0);
}
