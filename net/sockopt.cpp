// The bridge's choice of socket options, set through os/sockopt.h.
#include "net/sockopt.h"

#include <initializer_list>

#include "common/state.h"
#include "os/sockopt.h"

namespace {

constexpr int k_keepalive_seconds = 75;
constexpr int k_keepalive_probes = 4;

// The first failure of a row of calls, or 0.
int first_failure(std::initializer_list<int> results)
{
    for (int r : results)
        if (r != 0)
            return r;
    return 0;
}

} // namespace

int set_socket_options(os::socket_handle so, bool tcp)
{
    int size = int(proc::buffer_size);
    int rcvbuf = os::set_receive_buffer(so, size);
    // A TCP send buffer of one packet caps a client near 1.3 GB/s on
    // loopback, as the sender then waits for every drain; the kernel's
    // autotuned buffer doubles that, so TCP keeps it.
    int sndbuf = tcp ? 0 : os::set_send_buffer(so, size);
    int fastopen = 0;
    if (tcp) {
        os::set_no_delay(so);
        if (proc::cb_listen)
            fastopen = os::set_fast_open(so, proc::cw_connections);
    }
    return first_failure({rcvbuf, sndbuf, fastopen, os::set_reuse_address(so)});
}

int set_keepalive(os::socket_handle so)
{
    return os::set_keepalive(so, k_keepalive_seconds, k_keepalive_seconds, k_keepalive_probes);
}

int set_receive_timeout(os::socket_handle so, int milliseconds)
{
    return os::set_receive_timeout(so, milliseconds);
}

int set_unsent_limit(os::socket_handle so, int bytes)
{
    return os::set_unsent_limit(so, bytes);
}
