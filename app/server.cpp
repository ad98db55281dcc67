// The listening server as the main thread sets it up: the socket, the bind
// line and the banner, then every task's worker started and waited for.
#include <unistd.h>

#include "app/run.h"
#include "common/console.h"
#include "common/state.h"
#include "net/listen.h"
#include "net/socket.h"
#include "session/task.h"

namespace {

const char *banner_kinds(bool websocket)
{
    if (proc::cb_tls_server)
        return websocket ? " TLS WS WSS" : " TLS";
    return websocket ? " WS" : "";
}

// Telnet's kinds, after the others so that their words keep their places.
const char *banner_telnet()
{
    if (!proc::cb_rfc2217)
        return "";
    return proc::cb_tls_server ? " TELNET TELNETS" : " TELNET";
}

// The page's kinds behind the others: " HTTP", " HTTP HTTPS", or none.
const char *banner_page()
{
    if (!proc::cb_page)
        return "";
    return proc::cb_tls_server ? " HTTP HTTPS" : " HTTP";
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
    con_line_done();
    task->cb_udp_task = true;
    listen_set(so);
    task->tls.attach_datagram(so);
    start_and_wait(task, 1);
    return 0;
}

} // namespace

int get_free_server(net_config &net)
{
    int so = make_socket(net.cso_type, net.cso_protocol);
    if (so < 0)
        return -1;
    con_printf(":: bind(%s:%u)  ", net.source_ip[0] ? net.source_ip : "0.0.0.0", net.source_port);
    if (bind_socket(so, net.addr_local, "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))"))
        return -1;
    if (net.cso_protocol != IPPROTO_TCP)
        return serve_udp(net.tasks, so);
    if (start_listening(so, proc::cw_connections))
        return -1;
    con_printf("RAW%s%s%s  max connections: %u\n:: waiting for client connection...\n\n",
               banner_kinds(proc::cb_websocket), banner_telnet(), banner_page(),
               proc::cw_connections);
    listen_set(so);
    start_and_wait(net.tasks, proc::cw_connections);
    return 0;
}
