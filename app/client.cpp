// The outgoing client as the main thread drives it: it makes the
// connections one after another and starts each task's worker as its
// connection succeeds, then waits for the workers; the first connection
// that ends ends the run.
#include <cerrno>

#include "app/run.h"
#include "common/console.h"
#include "common/state.h"
#include "net/socket.h"
#include "session/connect.h"
#include "session/task.h"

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
    bool udp = net.cso_protocol != IPPROTO_TCP;
    for (unsigned i = 0; i < proc::cw_connections; ++i) {
        int so = make_socket(net.cso_type, net.cso_protocol);
        if (so < 0)
            return -1;
        net.addr_local.sin_port = htons(net.source_port);
        if (net.source_port != 0)
            ++net.source_port;
        if (bind_socket(so, net.addr_local,
                        "\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))"))
            return -1;
        if (udp)
            net.tasks[i].tls.attach_datagram(so);
        else
            net.tasks[i].tls.attach(so);
    }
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
        const char *reason = task.tls.tls_reason.load();
        if (reason)
            con_printf(":: new_client(%u)  failed  %i  %s\n\n", task.task_id,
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

// Connects the tasks in order; returns 0, the errno that ends it at once,
// or -1 when no connection was made.
int connect_tasks(net_config &net)
{
    unsigned connected = 0;
    for (unsigned i = 0; i < proc::cw_connections; ++i) {
        K_SO_TASK &task = net.tasks[i];
        int e = open_client_session(task, net.addr_remote, net.host_ip, net.cb_tls);
        if (e == 0) {
            ++connected;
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
    return connected > 0 || proc::cb_shutdown ? 0 : -1;
}

} // namespace

int connect_all(net_config &net)
{
    con_printf(":: connecting to server (%s:%u)\n", net.host_ip, net.host_port);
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
