// setsockopt wrappers on POSIX, each value passed as the kernel reads it: a
// 4-byte integer, a timeval, a linger.
#include "os/sockopt.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace os {

namespace {

// Sets socket options through one template that takes the option's size from the value's type, so
// the type handed in must be the one the kernel expects. Integer options go through set_int, while
// the receive timeout and the reset on close pass their structures directly. Each call returns 0
// or the negated errno.
template <typename T> int set(socket_handle s, int level, int option, const T &value)
{
    return setsockopt(int(s.native()), level, option, &value, sizeof value) == 0 ? 0 : -errno;
}

int set_int(socket_handle s, int level, int option, int value)
{
    return set(s, level, option, value);
}

} // namespace

int set_receive_buffer(socket_handle s, int bytes)
{
    // Linux doubles the number given, to cover its own bookkeeping, so reading the option back
    // shows more.
    return set_int(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

int set_send_buffer(socket_handle s, int bytes)
{
    return set_int(s, SOL_SOCKET, SO_SNDBUF, bytes);
}

int set_reuse_address(socket_handle s)
{
    return set_int(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

int set_no_delay(socket_handle s)
{
    return set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

int set_fast_open(socket_handle s, int queue)
{
    return set_int(s, IPPROTO_TCP, TCP_FASTOPEN, queue);
}

// Every option is set even when one fails; the first failure is returned.
int set_keepalive(socket_handle s, int idle_s, int interval_s, int count)
{
    // A braced list is evaluated left to right, so the options are set, and their failures ranked,
    // in the order written.
    int results[] = {set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1),
                     set_int(s, IPPROTO_TCP, TCP_KEEPIDLE, idle_s),
                     set_int(s, IPPROTO_TCP, TCP_KEEPINTVL, interval_s),
                     set_int(s, IPPROTO_TCP, TCP_KEEPCNT, count)};
    for (int r : results)
        if (r != 0)
            return r;
    return 0;
}

int set_receive_timeout(socket_handle s, int milliseconds)
{
    // Split into whole seconds and the rest in microseconds: 1500 becomes 1 and 500000. Zero in
    // both means no time limit.
    timeval tv{};
    tv.tv_sec = time_t(milliseconds / 1000);
    tv.tv_usec = suseconds_t(milliseconds % 1000 * 1000);
    return set(s, SOL_SOCKET, SO_RCVTIMEO, tv);
}

int get_receive_timeout(socket_handle s, int *milliseconds)
{
    // The sum below reverses the split, 1 s and 500000 µs giving 1500; a part under a millisecond
    // is dropped.
    timeval tv{};
    socklen_t size = sizeof tv;
    if (getsockopt(int(s.native()), SOL_SOCKET, SO_RCVTIMEO, &tv, &size) != 0)
        return -errno;
    *milliseconds = int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
}

int set_receive_low_water(socket_handle s, int bytes)
{
    return set_int(s, SOL_SOCKET, SO_RCVLOWAT, bytes);
}

int set_unsent_limit(socket_handle s, int bytes)
{
    // Bounds the bytes queued but not yet sent; above it the socket is not reported as writable.
    return set_int(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
}

int set_ipv6_only(socket_handle s, bool only)
{
    return set_int(s, IPPROTO_IPV6, IPV6_V6ONLY, only ? 1 : 0);
}

int set_reset_on_close(socket_handle s)
{
    // Lingering for zero seconds makes close drop unsent data and send a reset in place of the
    // normal ending.
    linger now{1, 0};
    return set(s, SOL_SOCKET, SO_LINGER, now);
}

} // namespace os
