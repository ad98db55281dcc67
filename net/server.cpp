// The listening server and its accept loop. Every server task accepts on the
// one listening socket; each accepted connection is printed, checked for a
// TLS ClientHello and a WebSocket upgrade, and served by the receive path.
#include "net/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "common/console.h"
#include "common/state.h"
#include "net/listen.h"
#include "net/receive.h"
#include "net/sockopt.h"
#include "net/stop.h"
#include "net/task.h"
#include "net/websocket.h"
#include "serial/endpoint.h"

namespace {

// Time a new connection has to show a TLS hello or a WebSocket request.
constexpr int k_detect_timeout_ms = 500;
// A TLS record header (type, version, length) and the handshake type.
constexpr int k_tls_peek_size = 5 + 1;
constexpr uint8_t k_tls_handshake_record = 0x16;
constexpr uint8_t k_tls_client_hello = 0x01;
// After an accept fails for want of descriptors or memory, the server waits
// this long for some to free up before it accepts again.
constexpr int k_accept_retry_ms = 100;

// An accept failure is reported once until an accept succeeds again.
std::atomic<bool> cb_accept_starved{false};

const char *banner_kinds(bool websocket)
{
    if (proc::cb_tls_server)
        return websocket ? " TLS WS WSS" : " TLS";
    return websocket ? " WS" : "";
}

void start_and_wait(K_SO_TASK *tasks, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        if (tasks[i].ev_start.exists())
            tasks[i].ev_start.set();
    for (unsigned i = 0; i < count; ++i)
        tasks[i].thread_rw.join();
}

int serve_udp(K_SO_TASK *tasks, int so)
{
    K_SO_TASK *task = nullptr;
    for (unsigned i = 0; i < proc::cw_connections && !task; ++i)
        if (!tasks[i].cb_in_use)
            task = &tasks[i];
    if (!task) {
        con_printf("get_free_server()  ERROR: no servers are available\n");
        close(so);
        return -1;
    }
    task->cb_in_use = true;
    con_printf("UDP");
    task->cb_udp_task = true;
    listen_set(so);
    task->tls.attach(so);
    start_and_wait(task, 1);
    return 0;
}

// Peeks up to size bytes; EINTR is retried. Returns what recv returned.
ssize_t peek(K_SO_TASK *task, int so, void *buffer, size_t size)
{
    ssize_t r;
    for (;;) {
        r = recv(so, buffer, size, MSG_PEEK);
        if (r > 0)
            return r;
        task->tls.wsa_error = r == 0 ? 0 : errno;
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Accepts the next connection into the task. Returns the socket, or -1 with
// errno set.
int accept_next(K_SO_TASK *task)
{
    socklen_t size = sizeof task->peer;
    int s;
    do
        s = accept4(listen_socket(), reinterpret_cast<sockaddr *>(&task->peer), &size,
                    SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    return s;
}

// What a failed accept means for the accept loop.
enum class accept_verdict { again, stop };

void report_accept_failure(K_SO_TASK *task, int e)
{
    con_printf("!! server %02u  accept(so_listen:%i, (sockaddr *) &addr_listen:%08llx, "
               "&addr_listen_size:%u)\n",
               task->task_id, listen_socket(), (unsigned long long)(uintptr_t)&task->peer,
               unsigned(sizeof task->peer));
    report_error(uint32_t(e), nullptr);
}

bool is_shortage(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Out of descriptors or memory: the server stays up. Reported once (until a
// task that waited accepts again), then the task waits for some to free up
// and accepts again.
accept_verdict accept_starved(K_SO_TASK *task, int e)
{
    if (!cb_accept_starved.exchange(true)) {
        report_accept_failure(task, e);
        con_printf("!! server %02u  accepting again every %u ms\n", task->task_id,
                   unsigned(k_accept_retry_ms));
    }
    usleep(k_accept_retry_ms * 1000);
    return accept_verdict::again;
}

// Sorts a failed accept by what it means: a client that gave up before it
// was accepted, a shortage that passes, the listener gone (the bridge is
// stopping), or a failure that stops the bridge.
accept_verdict accept_failed(K_SO_TASK *task, int e)
{
    if (e == ECONNABORTED || e == EPROTO)
        return accept_verdict::again;
    if (!listen_open() || e == EINVAL) {
        stop_bridge(); // the listening socket was shut down
        return accept_verdict::stop;
    }
    if (proc::cb_terminate)
        return accept_verdict::stop;
    if (is_shortage(e))
        return accept_starved(task, e);
    task->cb_active = false;
    report_accept_failure(task, e);
    stop_bridge();
    return accept_verdict::stop;
}

void print_syn(K_SO_TASK *task, uint32_t n, int s)
{
    if (!proc::cb_messages)
        return;
    if (task->cb_udp_task) {
        con_printf("\n\n");
        return;
    }
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&task->peer.sin_addr);
    con_printf("\r:: SYN from %u.%u.%u.%u:%u  :: server_%02u.working  active %02u/%02u  so %i  ",
               a[0], a[1], a[2], a[3], ntohs(task->peer.sin_port), task->task_id, n,
               proc::cw_connections, s);
    proc::cb_line_open = true;
}

// A TLS hello on a new connection: served with the server's certificate,
// else the connection ends. True when the TLS session is up.
bool start_tls(K_SO_TASK *task, int s)
{
    if (!proc::cb_tls_server)
        return false;
    if (task->tls.setup_tls(proc::tls_server_ctx, s, nullptr) != 0)
        return false;
    return task->tls.server_handshake() == 0;
}

// Detection on a new connection: a TLS hello, then, with WebSocket on, an
// upgrade request. Returns the bytes held at the start of the receive buffer
// for the receive path, or -1 when the session must end.
int64_t detect(K_SO_TASK *task, int s)
{
    uint8_t hello[k_tls_peek_size];
    ssize_t r = peek(task, s, hello, sizeof hello);
    if (r == k_tls_peek_size && hello[0] == k_tls_handshake_record &&
        hello[5] == k_tls_client_hello && !start_tls(task, s))
        return -1;
    if (!proc::cb_websocket)
        return 0;
    return try_websocket(task, s);
}

const char *session_kind(K_SO_TASK *task)
{
    bool ws = task->ws.cb_connected;
    if (task->tls.ssl)
        return ws ? "WSS" : "TLS";
    return ws ? "WS" : "RAW";
}

void start_working(K_SO_TASK *task, uint32_t n, int s)
{
    if (proc::cb_messages && proc::active_sessions.load() == n) {
        proc::cb_line_open = false;
        con_printf("%s\n", session_kind(task));
    }
    set_receive_timeout(s, 0);
    task->cb_serving = true;
    if (proc::ev_connected.exists())
        proc::ev_connected.set();
}

void end_session(K_SO_TASK *task, int s)
{
    if (!task->cb_udp_task)
        task->tls.close_socket();
    task->cb_serving = false;
    task->cb_in_use = false;
    task->ws.cb_connected = false;
    task->ws.send_version = 0;
    uint32_t n = proc::active_sessions.fetch_sub(1) - 1;
    if (proc::cb_messages) {
        if (proc::cb_line_open.exchange(false))
            con_printf("\n\n");
        con_printf(":: server_%02u.fin  active %02u/%02u  so %i\n", task->task_id, n,
                   proc::cw_connections, s);
    }
    h_pipe.cancel_read(); // the reader looks again who serves
}

// One session from accept (or the UDP task's wait) to its end.
void serve_session(K_SO_TASK *task, int s)
{
    uint32_t n = proc::active_sessions.fetch_add(1) + 1;
    task->cb_in_use = true;
    print_syn(task, n, s);
    if (!task->cb_udp_task) {
        set_keepalive(s);
        set_receive_timeout(s, k_detect_timeout_ms);
        task->tls.attach(s);
    }
    // After the attach: either the stop sees this socket and shuts it down,
    // or this session sees that the bridge has stopped. A datagram is data:
    // a UDP session detects neither TLS nor WebSocket.
    int64_t held = 0;
    if (!task->cb_udp_task && !proc::cb_shutdown)
        held = detect(task, s);
    if (held >= 0 && !proc::cb_shutdown) {
        if (!task->cb_udp_task)
            start_working(task, n, s);
        receive_loop(task, uint64_t(held));
    }
    end_session(task, s);
}

} // namespace

int get_free_server(net_config &net)
{
    int so = socket(AF_INET, net.cso_type | SOCK_CLOEXEC, net.cso_protocol);
    if (so < 0) {
        report_error(uint32_t(errno), "socket(AF_INET, cso_type, cso_protocol)");
        return -1;
    }
    bool tcp = net.cso_protocol == IPPROTO_TCP;
    set_socket_options(so, tcp);
    con_printf(":: bind(%s:%u)  ", net.source_ip[0] ? net.source_ip : "0.0.0.0", net.source_port);
    if (bind(so, reinterpret_cast<sockaddr *>(&net.addr_local), sizeof net.addr_local) != 0) {
        report_error(uint32_t(errno), "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        close(so);
        return -1;
    }
    if (!tcp)
        return serve_udp(net.tasks, so);
    if (listen(so, proc::cw_connections) != 0) {
        report_error(uint32_t(errno), "listen(so, cw_connections)");
        close(so);
        return -1;
    }
    con_printf("RAW%s  max connections: %u\n:: waiting for client connection...\n\n",
               banner_kinds(proc::cb_websocket), proc::cw_connections);
    listen_set(so);
    start_and_wait(net.tasks, proc::cw_connections);
    return 0;
}

int server_loop(K_SO_TASK *task)
{
    bool starved = false; // this task waited for descriptors or memory
    while (!proc::cb_terminate) {
        int s = listen_socket();
        if (!task->cb_udp_task) {
            s = accept_next(task);
            if (s < 0) {
                int e = errno;
                if (accept_failed(task, e) != accept_verdict::again)
                    return -1;
                starved = starved || is_shortage(e);
                continue;
            }
            if (starved)
                cb_accept_starved = starved = false; // the shortage is over
        }
        serve_session(task, s);
    }
    return 0;
}
