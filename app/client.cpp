// The outgoing client as the main thread drives it: it makes the
// connections one after another and starts each task's worker as its
// connection succeeds, then waits for the workers; the first connection
// that ends ends the run. A server with several addresses (a name that
// resolves to IPv6 and IPv4, say) is tried address by address until one
// connects; the connections after it begin with that address.
#include <cerrno>
#include <climits>
#include <cstring>

#include "app/config.h"
#include "app/run.h"
#include "common/console.h"
#include "common/state.h"
#include "net/socket.h"
#include "session/connect.h"
#include "session/task.h"

namespace {

// connect_task's result when a socket for the next address could not be
// made: no errno, which a connect may give as -1 (EPERM).
constexpr int k_no_socket = INT_MIN;

constexpr const char *k_bind_context =
    "\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))";

void release_task(K_SO_TASK &task)
{
    task.cb_active = false;
    if (task.ev_start.exists())
        task.ev_start.set();
}

// Makes task i's socket for a connection to `to`, binds it to the local
// address (-s, or any address of to's family) with source port + i, and
// gives it to the task's channel. 0, or -1 after a reported failure.
int make_task_socket(net_config &net, unsigned i, const net_address &to)
{
    bool tcp = net.cso_protocol == k_proto_tcp;
    os::socket_handle so = make_socket(to.family(), tcp);
    if (!so.valid())
        return -1;
    net_address local = net.source_ip[0] ? net.addr_local : address_any(to.family(), 0);
    local.set_port(net.source_port ? uint16_t(net.source_port + i) : 0);
    if (bind_socket(so, local, k_bind_context))
        return -1;
    K_SO_TASK &task = net.tasks[i];
    if (!tcp)
        task.tls.attach_datagram(so);
    else
        task.tls.attach(so);
    return 0;
}

// Makes and binds every task's socket for the first address. 0, or -1
// after a reported failure.
int make_sockets(net_config &net)
{
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (make_task_socket(net, i, net.addr_remote[0]) != 0)
            return -1;
    return 0;
}

// Handles a failed connection of a task (e as open_client_session gave
// it). Returns true to go on with the next task, false to release the
// remaining ones; sets *fatal to the errno when connect_all must return at
// once. A connect that a stop request ended is no failure and prints
// nothing.
bool connect_failed(K_SO_TASK &task, int e, int *fatal)
{
    task.tls.close_socket();
    if (proc::cb_shutdown)
        return false;
    if (e == -EPROTO) {
        // A reason is the library's: a server certificate refused, or the
        // handshake refused by the server. Both are faults to mend.
        const char *reason = task.tls.tls_reason.load();
        if (reason)
            con_printf("!! new_client(%u)  failed  %i  %s\n\n", task.task_id,
                       task.tls.tls_error.load(), reason);
        else
            con_printf(":: new_client(%u)  failed  %i\n\n", task.task_id,
                       task.tls.tls_error.load());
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

// Whether a failed attempt leaves the next address to try: a socket
// failure does, a refused TLS session or a stop does not.
bool try_next(const net_config &net, size_t k, int e)
{
    return k + 1 < net.remote_count && e != -EPROTO && !proc::cb_shutdown;
}

// Connects task i, trying the server's addresses in order from *from on.
// Once an address has connected a task, *from names it, so that the later
// tasks begin there and do not wait again for earlier addresses that did
// not answer. 0, or the failure of the last attempt as
// open_client_session gives it; k_no_socket after a socket that could not
// be made for the next address (reported).
int connect_task(net_config &net, unsigned i, const char *name, size_t *from)
{
    K_SO_TASK &task = net.tasks[i];
    if (*from > 0)
        task.tls.close_socket(); // made for the first address
    for (size_t k = *from;; ++k) {
        const net_address &to = net.addr_remote[k];
        if (k > 0 && make_task_socket(net, i, to) != 0)
            return k_no_socket;
        int e = open_client_session(task, to, name, net.cb_tls);
        if (e == 0)
            *from = k;
        if (e == 0 || !try_next(net, k, e))
            return e;
        task.tls.close_socket();
        if (proc::cb_messages) {
            char tried[k_endpoint_text_size], next[k_endpoint_text_size];
            con_printf(":: connect(%u)  %s  %s: trying %s\n", task.task_id,
                       endpoint_text(to, tried, sizeof tried), strerror(-e),
                       endpoint_text(net.addr_remote[k + 1], next, sizeof next));
        }
    }
}

// Connects the tasks in order; returns 0, the errno that ends it at once,
// or -1 when no connection was made.
int connect_tasks(net_config &net, const char *name)
{
    unsigned connected = 0;
    size_t from = 0; // the address the tasks begin with
    for (unsigned i = 0; i < proc::cw_connections; ++i) {
        K_SO_TASK &task = net.tasks[i];
        int e = connect_task(net, i, name, &from);
        if (e == 0) {
            ++connected;
            task.cb_serving = true;
            task.cb_in_use = true;
            if (task.ev_start.exists())
                task.ev_start.set();
            continue;
        }
        if (e == k_no_socket) {
            for (unsigned k = i; k < proc::cw_connections; ++k)
                release_task(net.tasks[k]);
            return -1;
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
    return connected > 0 || proc::cb_shutdown ? 0 : -1;
}

} // namespace

int connect_all(net_config &net)
{
    con_printf(":: connecting to server (%s:%u)\n", bracketed(net.host_ip).text, net.host_port);
    if (net.remote_count == 0 || make_sockets(net) != 0)
        return -1;
    // The name the server's certificate must carry: the host as given,
    // without the brackets of an IPv6 address.
    char name[k_addr_text_size];
    address_unbracket(net.host_ip, name, sizeof name);
    int e = connect_tasks(net, name);
    if (e != 0)
        return e;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (proc::ev_connected.exists())
            proc::ev_connected.set();
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        net.tasks[i].thread_rw.join();
    return 0;
}
