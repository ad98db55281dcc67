// setsockopt wrappers, each value passed as a 4-byte integer.
#include "net/sockopt.h"

#include <cerrno>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/state.h"

namespace {

constexpr int k_keepalive_seconds = 75;
constexpr int k_keepalive_probes = 4;

int set_int(int so, int level, int option, int value)
{
    return setsockopt(so, level, option, &value, sizeof value) == 0 ? 0 : -errno;
}

// The first failure of a row of calls, or 0.
int first_failure(std::initializer_list<int> results)
{
    for (int r : results)
        if (r != 0)
            return r;
    return 0;
}


} // namespace

int set_socket_options(int so, bool tcp)
{
    int size = int(proc::buffer_size);
    int rcvbuf = set_int(so, SOL_SOCKET, SO_RCVBUF, size);
    // A TCP send buffer of one packet caps a client near 1.3 GB/s on
    // loopback, as the sender then waits for every drain; the kernel's
    // autotuned buffer doubles that, so TCP keeps it.
    int sndbuf = tcp ? 0 : set_int(so, SOL_SOCKET, SO_SNDBUF, size);
    int fastopen = 0;
    if (tcp) {
        set_int(so, IPPROTO_TCP, TCP_NODELAY, 1);
        if (proc::cb_listen)
            fastopen = set_int(so, IPPROTO_TCP, TCP_FASTOPEN, proc::cw_connections);
    }
    return first_failure({rcvbuf, sndbuf, fastopen, set_int(so, SOL_SOCKET, SO_REUSEADDR, 1)});
}

int set_keepalive(int so)
{
    return first_failure({set_int(so, SOL_SOCKET, SO_KEEPALIVE, 1),
                          set_int(so, IPPROTO_TCP, TCP_KEEPIDLE, k_keepalive_seconds),
                          set_int(so, IPPROTO_TCP, TCP_KEEPINTVL, k_keepalive_seconds),
                          set_int(so, IPPROTO_TCP, TCP_KEEPCNT, k_keepalive_probes)});
}

int set_receive_timeout(int so, int milliseconds)
{
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -errno;
}

int set_receive_low_water(int so, int bytes)
{
    return set_int(so, SOL_SOCKET, SO_RCVLOWAT, bytes);
}

int set_unsent_limit(int so, int bytes)
{
    return set_int(so, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
}
