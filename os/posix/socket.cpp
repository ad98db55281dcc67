// Stream sockets on POSIX. A connect waits in poll() rather than in the
// kernel's own SYN retries, which take two minutes and more; sends never
// block and never raise SIGPIPE.
#include "os/socket.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os/posix/sockaddr.h"

// Wraps the system's socket calls, turning each failure's errno into a negative return value and
// passing addresses through to_sockaddr and from_sockaddr. Nothing is kept here between calls; the
// blocking mode lives in the descriptor. socket_connect switches that mode off, lets
// finish_connect wait against a deadline, then switches it on again, so that a later socket_recv
// waits in the kernel. These assertions carry the cast in socket_sendv: a change to os::buffer
// that breaks iovec's layout stops the build.
static_assert(sizeof(os::buffer) == sizeof(iovec));
static_assert(offsetof(os::buffer, data) == offsetof(iovec, iov_base));
static_assert(offsetof(os::buffer, size) == offsetof(iovec, iov_len));

namespace os {

namespace {

int fd_of(socket_handle s) { return int(s.native()); }

// Reads the flags first, so that only O_NONBLOCK changes and the descriptor's other status flags
// survive.
int set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -errno;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -errno;
}

// The steady clock keeps a deadline in place when the wall clock is set.
int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits for a connect in progress until it is done or the time is up.
// 0 when connected, else the error.
int finish_connect(int fd, int64_t deadline_ms)
{
    // The time left is worked out anew each round, so signals cannot stretch the wait: interrupted
    // 4200 ms into a limit of 5000, the next poll gets 800.
    for (;;) {
        int64_t left = deadline_ms - now_ms();
        if (left <= 0)
            return -ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -ETIMEDOUT;
        // Being writable only says that the attempt has ended; SO_ERROR says how, with 0 for
        // success.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return -errno;
        // A socket shut down while it connected reports no error on some
        // kernels, yet it is no connection.
        if (error == 0 && (p.revents & (POLLHUP | POLLERR)))
            error = ECONNABORTED;
        return -error;
    }
}

} // namespace

int socket_open(int family, bool stream, socket_handle *out)
{
    // SOCK_CLOEXEC is set at creation, which leaves no moment for another thread's fork and exec
    // to inherit the socket.
    int fd = socket(family == family_ipv6 ? AF_INET6 : AF_INET,
                    (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                    stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd < 0)
        return -errno;
    *out = socket_handle(fd);
    return 0;
}

int socket_close(socket_handle s)
{
    // Not repeated after EINTR: Linux has released the number by then, and a second close could
    // hit a descriptor that another thread just got.
    return close(fd_of(s)) == 0 ? 0 : -errno;
}

int socket_bind(socket_handle s, const address &local)
{
    posix::sockaddr_any sa;
    socklen_t size = posix::to_sockaddr(local, &sa);
    return bind(fd_of(s), &sa.sa, size) == 0 ? 0 : -errno;
}

int socket_listen(socket_handle s, int backlog)
{
    return listen(fd_of(s), backlog) == 0 ? 0 : -errno;
}

int socket_accept(socket_handle s, socket_handle *out, address *peer)
{
    posix::sockaddr_any sa{};
    socklen_t size = sizeof sa;
    int fd;
    do
        fd = accept4(fd_of(s), &sa.sa, &size, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -errno;
    *peer = posix::from_sockaddr(&sa.sa, size);
    *out = socket_handle(fd);
    return 0;
}

int socket_connect(socket_handle s, const address &to, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    int fd = fd_of(s);
    if (int e = set_blocking(fd, false))
        return e;
    posix::sockaddr_any sa;
    socklen_t size = posix::to_sockaddr(to, &sa);
    int e = 0;
    // An interrupted connect goes on in the background, so EINTR is waited out just like
    // EINPROGRESS instead of calling connect again.
    if (connect(fd, &sa.sa, size) != 0)
        e = errno == EINPROGRESS || errno == EINTR ? finish_connect(fd, deadline) : -errno;
    // Runs after a failed connect too; the connect's error then wins over one from restoring the
    // mode.
    int restored = set_blocking(fd, true);
    return e ? e : restored;
}

int64_t socket_recv(socket_handle s, void *buffer, size_t size)
{
    ssize_t r;
    do
        r = recv(fd_of(s), buffer, size, 0);
    while (r < 0 && errno == EINTR);
    return r >= 0 ? r : -errno;
}

int64_t socket_peek(socket_handle s, void *buffer, size_t size)
{
    ssize_t r;
    // MSG_DONTWAIT holds for this one call, so the socket itself stays blocking for socket_recv.
    do
        r = recv(fd_of(s), buffer, size, MSG_PEEK | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r >= 0 ? r : -errno;
}

// The parts go to sendmsg as they are: os::buffer is laid out as iovec.
int64_t socket_sendv(socket_handle s, const buffer *parts, int count)
{
    msghdr msg{};
    msg.msg_iov = reinterpret_cast<iovec *>(const_cast<buffer *>(parts));
    msg.msg_iovlen = size_t(count);
    ssize_t r;
    // The count may fall short of the total: with parts of 100 and 50 bytes, 120 means that 20
    // bytes of the second were taken, and the caller has to send the rest.
    do
        r = sendmsg(fd_of(s), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r >= 0 ? r : -errno;
}

int socket_shutdown(socket_handle s, shut how)
{
    int h = how == shut::receive ? SHUT_RD : how == shut::send ? SHUT_WR : SHUT_RDWR;
    return shutdown(fd_of(s), h) == 0 ? 0 : -errno;
}

int socket_local_address(socket_handle s, address *out)
{
    posix::sockaddr_any sa{};
    socklen_t size = sizeof sa;
    if (getsockname(fd_of(s), &sa.sa, &size) != 0)
        return -errno;
    *out = posix::from_sockaddr(&sa.sa, size);
    return 0;
}

} // namespace os
