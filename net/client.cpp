// The outgoing client. The main thread makes the connections one after
// another and starts each task's worker as its connection succeeds; the first
// connection that ends ends the bridge.
#include "net/client.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "common/console.h"
#include "common/state.h"
#include "net/receive.h"
#include "net/sockopt.h"
#include "net/task.h"
#include "serial/endpoint.h"

namespace {

void release_task(K_SO_TASK &task)
{
    task.cb_active = false;
    if (task.ev_start.exists())
        task.ev_start.set();
}

// Makes and binds every task's socket. 0, or -1 after a reported failure.
int make_sockets(net_config &net)
{
    bool tcp = net.cso_protocol == IPPROTO_TCP;
    for (unsigned i = 0; i < proc::cw_connections; ++i) {
        int so = socket(AF_INET, net.cso_type | SOCK_CLOEXEC, net.cso_protocol);
        if (so < 0) {
            report_error(uint32_t(errno), "socket(AF_INET, cso_type, cso_protocol)");
            return -1;
        }
        set_socket_options(so, tcp);
        if (tcp)
            set_keepalive(so);
        net.addr_local.sin_port = htons(net.source_port);
        if (net.source_port != 0)
            ++net.source_port;
        if (bind(so, reinterpret_cast<sockaddr *>(&net.addr_local), sizeof net.addr_local) != 0) {
            report_error(uint32_t(errno),
                         "\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))");
            close(so);
            return -1;
        }
        net.tasks[i].tls.attach(so);
    }
    return 0;
}

// connect_task's result for a TLS session that failed without a socket
// error (no client context, or the handshake refused the server).
constexpr int k_tls_refused = 1;

// The TLS client session on a connected task, verified against the host's
// address. 0, k_tls_refused, or the -errno of the socket.
int start_tls(net_config &net, K_SO_TASK &task, int so)
{
    if (!proc::cb_tls_client || task.tls.setup_tls(proc::tls_client_ctx, so, net.host_ip) != 0)
        return k_tls_refused;
    if (task.tls.client_handshake() == 0)
        return 0;
    return task.tls.wsa_error != 0 ? -task.tls.wsa_error : k_tls_refused;
}

// Connects a task (and makes its TLS session with -t). Returns 0, the
// -errno of the failure, or k_tls_refused.
int connect_task(net_config &net, K_SO_TASK &task)
{
    int so = task.tls.so.load();
    int r;
    do
        r = connect(so, reinterpret_cast<sockaddr *>(&net.addr_remote), sizeof net.addr_remote);
    while (r < 0 && errno == EINTR);
    if (r != 0)
        return -errno;
    if (proc::cb_shutdown)
        return -EINTR; // the bridge stopped while connecting
    return net.cb_tls ? start_tls(net, task, so) : 0;
}

// Handles a failed connection of task i (e as connect_task gave it).
// Returns true to go on with the next task, false to release the remaining
// ones; sets *fatal to the errno when connect_all must return at once. A
// connect that a stop request ended is no failure and prints nothing.
bool connect_failed(K_SO_TASK &task, int e, int *fatal)
{
    task.tls.close_socket();
    if (proc::cb_shutdown)
        return false;
    if (e == k_tls_refused) {
        con_printf(":: new_client(%u)  failed  %i\n\n", task.task_id, task.tls.tls_error.load());
        return false;
    }
    e = -e;
    if (!proc::cb_messages)
        con_printf(":: connect(%u) ", task.task_id);
    report_error(uint32_t(e),
                 "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)");
    if (e == ECONNABORTED) {
        release_task(task);
        return true;
    }
    if (e != ECONNREFUSED)
        *fatal = e;
    return false;
}

// Connects the tasks in order; returns 0 or the errno that ends it at once.
int connect_tasks(net_config &net)
{
    for (unsigned i = 0; i < proc::cw_connections; ++i) {
        K_SO_TASK &task = net.tasks[i];
        int e = connect_task(net, task);
        if (e == 0) {
            task.cb_serving = true;
            task.cb_in_use = true;
            if (task.ev_start.exists())
                task.ev_start.set();
            continue;
        }
        int fatal = 0;
        if (connect_failed(task, e, &fatal))
            continue;
        if (fatal)
            return fatal;
        for (unsigned k = i; k < proc::cw_connections; ++k)
            release_task(net.tasks[k]);
        break;
    }
    return 0;
}

const char *client_kind(K_SO_TASK *task)
{
    if (proc::cb_udp)
        return "UDP";
    return task->tls.ssl.load() ? "TLS" : "RAW";
}

void serve_connection(K_SO_TASK *task)
{
    uint32_t n = proc::active_sessions.fetch_add(1) + 1;
    if (proc::cb_messages)
        con_printf(":: client_%02u.working  active %02u  so %i  %s\n", task->task_id, n,
                   task->tls.so.load(), client_kind(task));
    receive_loop(task);
    task->tls.close_socket();
    n = proc::active_sessions.fetch_sub(1) - 1;
    if (proc::cb_messages)
        con_printf(":: client_%02u.fin  active %02u  so %i\n", task->task_id, n,
                   task->tls.so_copy);
    task->cb_in_use = false;
    h_pipe.cancel_read();
    h_pipe.cancel_write();
}

} // namespace

int connect_all(net_config &net)
{
    if (net.cso_protocol != IPPROTO_TCP)
        proc::cb_udp = true;
    con_printf(":: connecting to server (%s:%u)\n", net.host_ip, net.host_port);
    proc::cb_terminate = true; // the first connection that ends ends the client
    if (make_sockets(net) != 0)
        return -1;
    int e = connect_tasks(net);
    if (e != 0)
        return e;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (proc::ev_connected.exists())
            proc::ev_connected.set();
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        net.tasks[i].thread_rw.join();
    return 0;
}

int client_loop(K_SO_TASK *task)
{
    while (task->cb_active) {
        if (task->cb_in_use && task->tls.so.load() >= 0) {
            serve_connection(task);
            if (proc::cb_terminate)
                return 0;
        }
        if (!task->ev_start.exists() || !task->ev_start.wait() || !task->ev_start.exists())
            return -1;
    }
    return 0;
}
