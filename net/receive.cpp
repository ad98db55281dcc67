// The receive path: one receive per pass, then the serial write is started,
// the same bytes are forwarded and printed, and the write is finished.
#include "net/receive.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

#include "common/console.h"
#include "common/state.h"
#include "net/listen.h"
#include "net/task.h"

namespace {

// A UDP datagram from a new source port makes its sender the peer; only the
// port is compared, as peers behind one address differ by port.
void note_udp_peer(const sockaddr_in &source)
{
    std::lock_guard<std::mutex> g(proc::addr_listen_lock);
    if (source.sin_port != proc::addr_listen.sin_port) {
        proc::addr_listen = source;
        proc::addr_listen_size = sizeof source;
    }
}

void udp_session_starts(K_SO_TASK *task)
{
    sockaddr_in peer;
    {
        std::lock_guard<std::mutex> g(proc::addr_listen_lock);
        peer = proc::addr_listen;
    }
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&peer.sin_addr);
    con_printf("\r:: SYN from %u.%u.%u.%u:%u  UDP\n", a[0], a[1], a[2], a[3],
               ntohs(peer.sin_port));
    task->cb_in_use = true;
    task->cb_serving = true;
    if (proc::ev_connected.exists())
        proc::ev_connected.set();
}

int64_t receive_udp(K_SO_TASK *task)
{
    sockaddr_in source{};
    socklen_t size = sizeof source;
    ssize_t r;
    do
        r = recvfrom(listen_socket(), task->pRAM, proc::buffer_size, 0,
                     reinterpret_cast<sockaddr *>(&source), &size);
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
        task->tls.wsa_error = r == 0 ? 0 : errno;
        return r;
    }
    note_udp_peer(source);
    if (!task->cb_serving || !task->cb_in_use)
        udp_session_starts(task);
    return r;
}

void forward(K_SO_TASK *task, const uint8_t *data, uint64_t count)
{
    K_SO_TASK *tasks = proc::forward_tasks;
    if (!tasks)
        return;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (&tasks[i] != task && tasks[i].cb_serving)
            tasks[i].send_data(data, count);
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
    if (task->tls.tls_error != 0)
        con_printf("\n!! recv(%u)  TLS error %i  so %i %i\n", task->task_id,
                   task->tls.tls_error.load(), task->tls.so.load(), task->tls.so_copy);
    return 0;
}

} // namespace

uint32_t receive_loop(K_SO_TASK *task)
{
    k_pipe_t &pipe = K_SO_TASK::h_pipe;
    for (;;) {
        int64_t r = task->cb_udp_task ? receive_udp(task)
                                      : task->tls.recv(task->pRAM, proc::buffer_size - 1);
        if (r <= 0)
            return receive_ended(task, r);
        const uint8_t *data = task->pRAM;
        uint64_t count = uint64_t(r);
        pipe.write_begin(data, count);
        forward(task, data, count);
        print_packet(data, count);
        uint32_t error = 0;
        if (pipe.write_finish(&error) != io_outcome::data)
            return error;
    }
}
