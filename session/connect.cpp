// The client's connection and its TLS session.
#include "session/connect.h"

#include <cerrno>

#include "common/state.h"
#include "net/stream.h"
#include "session/task.h"

namespace {

// The TLS client session on a connected task. 0, -EPROTO, or the
// -errno of the socket.
int start_tls(K_SO_TASK &task, os::socket_handle so, const char *host)
{
    if (!proc::cb_tls_client || task.tls.setup_tls(proc::tls_client_ctx, so, host) != 0)
        return -EPROTO;
    if (task.tls.client_handshake() == 0)
        return 0;
    int e = task.tls.wsa_error;
    // A handshake out of time has said so in its line.
    return e != 0 && e != EAGAIN ? -e : -EPROTO;
}

} // namespace

int open_client_session(K_SO_TASK &task, const net_address &addr, const char *host, bool tls)
{
    os::socket_handle so = task.tls.so.load();
    if (proc::cb_shutdown)
        return -EINTR; // the bridge stopped before the socket was attached
    if (int e = connect_to(so, addr, k_connect_timeout_ms))
        return e;
    if (proc::cb_shutdown)
        return -EINTR; // the bridge stopped while connecting
    return tls ? start_tls(task, so, host) : 0;
}
