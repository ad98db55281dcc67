// The serial reader and the send of one buffer to one session. The reader
// waits while no session serves, and sends each chunk it reads to every
// serving session in task order from its one buffer, without a copy.
#include "serial/reader.h"

#include <cerrno>
#include <sys/socket.h>

#include "common/console.h"
#include "common/state.h"
#include "net/listen.h"
#include "net/task.h"
#include "tls/flusher.h"

namespace {

unsigned count_serving(K_SO_TASK *tasks)
{
    unsigned n = 0;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        n += tasks[i].cb_serving ? 1 : 0;
    return n;
}

bool any_serving(K_SO_TASK *tasks) { return count_serving(tasks) > 0; }

// The reader goes no faster than the fastest session: while every serving
// session still has bytes queued, one more chunk would only be queued too.
// A session that stalls is ended by its own limits, so the wait is bounded.
void wait_for_room(K_SO_TASK *tasks)
{
    for (;;) {
        unsigned serving = count_serving(tasks);
        if (serving == 0 || flusher_queued_sessions() < serving || proc::cb_terminate)
            return;
        flusher_wait_room(serving, 50);
    }
}

// Sends to every serving session; true when any took the data.
bool fan_out(K_SO_TASK *tasks, const uint8_t *data, uint64_t n)
{
    bool taken = false;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (tasks[i].cb_serving) {
            tasks[i].send_data(data, n);
            taken = true;
        }
    return taken;
}

int64_t send_udp(const void *data, uint64_t size)
{
    sockaddr_in peer;
    socklen_t peer_size;
    {
        std::lock_guard<std::mutex> g(proc::addr_listen_lock);
        peer = proc::addr_listen;
        peer_size = proc::addr_listen_size;
    }
    return sendto(listen_socket(), data, size_t(size), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr *>(&peer), peer_size);
}

// The peer is gone, the socket is being closed, or the session was ended by
// its output limit (and said so).
bool quiet_send_error(int e)
{
    return e == EBADF || e == EPIPE || e == EINTR || e == ENOTSOCK || e == ECONNRESET ||
           e == ENOTCONN || e == ENOBUFS;
}

} // namespace

int K_SO_TASK::send_data(const void *data, uint64_t size)
{
    int64_t r;
    int e;
    if (cb_udp_task) {
        if (!cb_serving)
            return -1;
        r = send_udp(data, size);
        e = errno;
    } else {
        if (!cb_serving)
            return -1;
        r = tls.send(data, size);
        e = r < 0 ? int(-r) : 0;
        if (r < 0)
            r = -1;
    }
    if (r == -1) {
        if (tls.ssl && tls.tls_error != 0) {
            con_printf("\n!! send(%u)  TLS error %i  so %i %i\n", task_id, tls.tls_error.load(),
                       tls.so.load(), tls.so_copy);
            return 0;
        }
        if (quiet_send_error(e))
            return 0;
        return int(report_error(uint32_t(e), "send(so, msg, size_w, SO_SEND_FLAGS)"));
    }
    if (uint64_t(r) < size || uint64_t(r) - size > 10)
        con_printf("test\n");
    return 0;
}

uint32_t pipe_loop(K_SO_TASK *tasks)
{
    k_pipe_t &pipe = K_SO_TASK::h_pipe;
    bool wait = true;
    for (;;) {
        if (wait && proc::ev_connected.exists())
            proc::ev_connected.wait();
        wait_for_room(tasks);
        size_t n = 0;
        switch (pipe.read(proc::pipe_buffer, proc::read_size, n)) {
        case io_outcome::stop_quiet:
        case io_outcome::stop_failed:
            return pipe.last_error;
        case io_outcome::cancelled:
            wait = !any_serving(tasks);
            continue;
        case io_outcome::data:
            break;
        }
        if (n == 0) {
            wait = false;
            continue;
        }
        bool taken = fan_out(tasks, proc::pipe_buffer, n);
        if (proc::cb_echo)
            raw_write_stderr(proc::pipe_buffer, n);
        wait = !taken;
    }
}

void *bootstrap_p(void *arg)
{
    K_SO_TASK *tasks = static_cast<K_SO_TASK *>(arg);
    pipe_loop(tasks);
    proc::cb_terminate = true;
    proc::cb_shutdown = true;
    listen_shutdown();
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        tasks[i].tls.shutdown_socket();
    return nullptr;
}
