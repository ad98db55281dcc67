// accept, connect and peeking, with EINTR retried.
#include "net/stream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "net/sockopt.h"

int accept_next(int so, sockaddr_in *peer)
{
    socklen_t size = sizeof *peer;
    int s;
    do
        s = accept4(so, reinterpret_cast<sockaddr *>(peer), &size, SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    return s >= 0 ? s : -errno;
}

int connect_to(int so, const sockaddr_in &addr)
{
    int r;
    do
        r = connect(so, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : -errno;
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
