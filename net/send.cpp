// The send of one buffer to one session, and forwarding.
#include "net/send.h"

#include <cerrno>
#include <sys/socket.h>

#include "common/console.h"
#include "common/state.h"
#include "net/listen.h"
#include "net/task.h"
#include "net/websocket.h"

namespace {

// A datagram to the UDP server's last peer. It never waits: a datagram the
// socket cannot take now fails with EAGAIN. Returns 0 or -errno.
int send_udp(const void *data, uint64_t size)
{
    sockaddr_in peer;
    socklen_t peer_size;
    {
        std::lock_guard<std::mutex> g(proc::addr_listen_lock);
        peer = proc::addr_listen;
        peer_size = proc::addr_listen_size;
    }
    ssize_t r;
    do
        r = sendto(listen_socket(), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr *>(&peer), peer_size);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
}

// The peer is gone, the socket is being closed, or the session was ended by
// its output limit (which said so).
bool quiet_send_error(int e)
{
    return e == EBADF || e == EPIPE || e == EINTR || e == ENOTSOCK || e == ECONNRESET ||
           e == ENOTCONN || e == ENOBUFS;
}

} // namespace

int K_SO_TASK::send_data(const void *data, uint64_t size)
{
    if (!cb_serving)
        return -1;
    int64_t r;
    if (cb_udp_task)
        r = send_udp(data, size);
    else if (ws.cb_connected)
        r = send_msg(this, data, size);
    else
        r = tls.send(data, size);
    if (r > 0 || (cb_udp_task && r == 0))
        return 0;
    if (r == -1 && !ws.cb_connected && !cb_udp_task)
        return 0; // the WebSocket session ended meanwhile
    if (!cb_udp_task && tls.tls_error.load() != 0) {
        // The TLS layer failed rather than the socket.
        con_printf("\n!! send(%u)  TLS error %i  so %i %i\n", task_id, tls.tls_error.load(),
                   tls.so.load(), tls.so_copy);
        return 0;
    }
    int e = int(-r);
    if (r == 0 || quiet_send_error(e))
        return 0;
    return int(report_error(uint32_t(e), "send(so, msg, size_w, SO_SEND_FLAGS)"));
}

void forward(K_SO_TASK *from, const uint8_t *data, uint64_t count)
{
    K_SO_TASK *tasks = proc::forward_tasks;
    if (!tasks)
        return;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (&tasks[i] != from && tasks[i].cb_serving)
            tasks[i].send_data(data, count);
}
