// socket, bind and listen, with their reports.
#include "net/socket.h"

#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "os/sockopt.h"

int open_socket(int family, bool tcp, os::socket_handle *out)
{
    os::socket_handle so;
    if (int e = os::socket_open(family, tcp, &so))
        return e;
    // The options only tune the socket: one that fails leaves it usable.
    set_socket_options(so, tcp);
    if (tcp && !proc::cb_listen)
        set_keepalive(so);
    *out = so;
    return 0;
}

os::socket_handle make_socket(int family, bool tcp)
{
    os::socket_handle so;
    int e = open_socket(family, tcp, &so);
    if (e == 0)
        return so;
    report_error(uint32_t(-e), family == k_family_ipv6 ? "socket(AF_INET6, cso_type, cso_protocol)"
                                                       : "socket(AF_INET, cso_type, cso_protocol)");
    return os::invalid_socket;
}

int set_ipv6_only(os::socket_handle so, bool only)
{
    return os::set_ipv6_only(so, only);
}

int try_bind(os::socket_handle so, const net_address &addr)
{
    return os::socket_bind(so, addr);
}

int bind_socket(os::socket_handle so, const net_address &addr, const char *context)
{
    int e = try_bind(so, addr);
    if (e == 0)
        return 0;
    report_error(uint32_t(-e), context);
    os::socket_close(so);
    return -1;
}

int start_listening(os::socket_handle so, int backlog)
{
    int e = os::socket_listen(so, backlog);
    if (e == 0)
        return 0;
    report_error(uint32_t(-e), "listen(so, cw_connections)");
    os::socket_close(so);
    return -1;
}
