// The receive path: one receive per pass into the task's receive buffer,
// behind the bytes an incomplete WebSocket frame left there, then the
// payloads are passed on.
#include "net/receive.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

#include "common/console.h"
#include "common/state.h"
#include "net/listen.h"
#include "net/send.h"
#include "net/task.h"
#include "net/websocket.h"
#include "serial/endpoint.h"

namespace {

// A datagram from another address or port makes its sender the peer that
// the serial bytes go to.
void note_udp_peer(const sockaddr_in &source)
{
    std::lock_guard<std::mutex> g(proc::addr_listen_lock);
    if (source.sin_port != proc::addr_listen.sin_port ||
        source.sin_addr.s_addr != proc::addr_listen.sin_addr.s_addr) {
        proc::addr_listen = source;
        proc::addr_listen_size = sizeof source;
    }
}

void udp_session_starts(K_SO_TASK *task, const sockaddr_in &peer)
{
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&peer.sin_addr);
    con_printf("\r:: SYN from %u.%u.%u.%u:%u  UDP\n", a[0], a[1], a[2], a[3],
               ntohs(peer.sin_port));
    task->cb_in_use = true;
    task->cb_serving = true;
    if (proc::ev_connected.exists())
        proc::ev_connected.set();
}

// One datagram for the UDP server's task. An empty datagram carries
// nothing and is skipped; a read of nothing after the socket was shut down
// is the end.
int64_t receive_udp(K_SO_TASK *task)
{
    for (;;) {
        sockaddr_in source{};
        socklen_t size = sizeof source;
        ssize_t r = recvfrom(listen_socket(), task->pRAM, proc::buffer_size, 0,
                             reinterpret_cast<sockaddr *>(&source), &size);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            task->tls.wsa_error = errno;
            return r;
        }
        if (r == 0) {
            if (!listen_open())
                return 0;
            continue;
        }
        note_udp_peer(source);
        if (!task->cb_serving || !task->cb_in_use)
            udp_session_starts(task, source);
        return r;
    }
}

// One receive on the session's channel behind carry kept bytes. On a UDP
// client's connected socket an empty datagram is skipped too.
int64_t receive_stream(K_SO_TASK *task, uint64_t carry)
{
    for (;;) {
        int64_t r = task->tls.recv(task->pRAM + carry, proc::buffer_size - 1 - carry);
        if (r != 0 || !proc::cb_udp || task->tls.is_shut())
            return r;
    }
}

void print_packet(const uint8_t *data, uint64_t count)
{
    if (!proc::cb_print)
        return;
    if (proc::cb_print_once)
        proc::cb_print = false; // the last packet any session prints
    raw_write_stderr(data, count);
}

// The end of the receive: quiet for a close, a reset or a stopping task;
// reported for any other socket error.
uint32_t receive_ended(K_SO_TASK *task, int64_t r)
{
    int e = task->tls.wsa_error;
    if (r == 0 || !task->cb_active)
        return 0;
    if (e == ECONNABORTED || e == ECONNRESET || e == EINTR)
        return uint32_t(e);
    if (e != 0) {
        con_printf("\n!! recv(%u)  so %i %i\n", task->task_id, task->tls.so.load(),
                   task->tls.so_copy);
        return report_error(uint32_t(e), "");
    }
    if (task->tls.tls_error.load() != 0)
        con_printf("\n!! recv(%u)  TLS error %i  so %i %i\n", task->task_id,
                   task->tls.tls_error.load(), task->tls.so.load(), task->tls.so_copy);
    return 0;
}

} // namespace

int pass_on(K_SO_TASK *task, const uint8_t *data, uint64_t count)
{
    forward(task, data, count);
    print_packet(data, count);
    return h_pipe.write(data, count);
}

uint32_t receive_loop(K_SO_TASK *task, uint64_t held)
{
    uint64_t carry = 0; // bytes of an incomplete WebSocket frame
    for (;;) {
        uint64_t n = held;
        held = 0;
        if (n == 0) {
            int64_t r = task->cb_udp_task ? receive_udp(task) : receive_stream(task, carry);
            if (r <= 0)
                return receive_ended(task, r);
            n = carry + uint64_t(r);
        }
        if (task->ws.cb_connected) {
            int64_t kept = ws_frames(task, n);
            if (kept < 0)
                return h_pipe.write_error;
            carry = uint64_t(kept);
            continue;
        }
        if (pass_on(task, task->pRAM, n) != 0)
            return h_pipe.write_error;
    }
}
