// The listening server as the main thread sets it up: the socket, the bind
// line and the banner, then every task's worker started and waited for.
#include <cerrno>
#include <string>

#include "app/config.h"
#include "app/run.h"
#include "common/console.h"
#include "common/state.h"
#include "net/listen.h"
#include "net/socket.h"
#include "session/kinds.h"
#include "session/task.h"

namespace {

void start_and_wait(K_SO_TASK *tasks, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        if (tasks[i].ev_start.exists())
            tasks[i].ev_start.set();
    for (unsigned i = 0; i < count; ++i)
        tasks[i].thread_rw.join();
}

// What a server socket listens on besides its bind line's address.
enum class other_side {
    none,      // bound to the address of -s
    ipv6_too,  // [::] with IPv4 on the same socket
    no_ipv6,   // the machine has no IPv6: 0.0.0.0 alone
};

constexpr const char *k_bind_context = "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))";

// The errors that say the machine has no IPv6, rather than that something
// is wrong.
bool no_ipv6(int e)
{
    return e == EAFNOSUPPORT || e == EPROTONOSUPPORT || e == EADDRNOTAVAIL;
}

// The line that says what the socket listens on besides 0.0.0.0; a UDP
// line is left open, as the UDP bind line is, for the worker to close.
void say_other_side(other_side side, uint16_t port, bool udp)
{
    if (side == other_side::none)
        return;
    const char *what = side == other_side::ipv6_too ? "IPv6, and IPv4 on the same socket"
                                                    : "no IPv6 on this machine: IPv4 only";
    if (udp)
        con_printf("\n:: bind([::]:%u)  %s", port, what);
    else
        con_printf(":: bind([::]:%u)  %s\n", port, what);
}

// The socket for the address of -s: IPv6 alone when it is an IPv6 one.
os::socket_handle bind_given(net_config &net)
{
    int family = net.addr_local.family();
    os::socket_handle so = make_socket(family, net.cso_protocol == k_proto_tcp);
    if (!so.valid())
        return os::invalid_socket;
    if (family == k_family_ipv6)
        set_ipv6_only(so, true);
    char text[k_endpoint_text_size];
    con_printf(":: bind(%s)  ", endpoint_text(net.addr_local, text, sizeof text));
    return bind_socket(so, net.addr_local, k_bind_context) ? os::invalid_socket : so;
}

// Without -s: one IPv6 socket that takes IPv4 clients too, as IPv4-mapped
// addresses; where the machine has no IPv6, an IPv4 socket. The bind line
// names 0.0.0.0 either way.
os::socket_handle bind_wildcard(net_config &net, other_side *side)
{
    bool tcp = net.cso_protocol == k_proto_tcp;
    os::socket_handle so;
    int opened = open_socket(k_family_ipv6, tcp, &so);
    if (opened < 0 && !no_ipv6(-opened)) {
        report_error(uint32_t(-opened), "socket(AF_INET6, cso_type, cso_protocol)");
        return os::invalid_socket;
    }
    bool said = opened == 0; // the bind line is out
    if (opened == 0) {
        con_printf(":: bind(0.0.0.0:%u)  ", net.source_port);
        int e = set_ipv6_only(so, false);
        if (e == 0)
            e = try_bind(so, address_any(k_family_ipv6, net.source_port));
        if (e == 0) {
            *side = other_side::ipv6_too;
            return so;
        }
        os::socket_close(so);
        if (!no_ipv6(-e)) {
            report_error(uint32_t(-e), k_bind_context);
            return os::invalid_socket;
        }
    }
    *side = other_side::no_ipv6;
    so = make_socket(k_family_ipv4, tcp);
    if (!so.valid())
        return os::invalid_socket;
    if (!said)
        con_printf(":: bind(0.0.0.0:%u)  ", net.source_port);
    return bind_socket(so, address_any(k_family_ipv4, net.source_port), k_bind_context)
               ? os::invalid_socket
               : so;
}

int serve_udp(K_SO_TASK *tasks, os::socket_handle so, other_side side, uint16_t port)
{
    K_SO_TASK *task = nullptr;
    for (unsigned i = 0; i < proc::cw_connections && !task; ++i)
        if (!tasks[i].cb_in_use)
            task = &tasks[i];
    if (!task) {
        con_printf("get_free_server()  ERROR: no servers are available\n");
        os::socket_close(so);
        return -1;
    }
    task->cb_in_use = true;
    con_printf("UDP");
    say_other_side(side, port, true);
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
    other_side side = other_side::none;
    os::socket_handle so = net.source_ip[0] ? bind_given(net) : bind_wildcard(net, &side);
    if (!so.valid())
        return -1;
    if (net.cso_protocol != k_proto_tcp)
        return serve_udp(net.tasks, so, side, net.source_port);
    if (start_listening(so, proc::cw_connections))
        return -1;
    con_printf("%s  max connections: %u\n", served_kinds().c_str(), proc::cw_connections);
    say_other_side(side, net.source_port, false);
    say_kinds_at_start();
    con_printf(":: waiting for client connection...\n\n");
    listen_set(so);
    start_and_wait(net.tasks, proc::cw_connections);
    return 0;
}
