// socket, bind and listen, with their reports.
#include "net/socket.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"

int open_socket(int family, int type, int protocol)
{
    int so = socket(family, type | SOCK_CLOEXEC, protocol);
    if (so < 0)
        return -errno;
    // The options only tune the socket: one that fails leaves it usable.
    bool tcp = protocol == IPPROTO_TCP;
    set_socket_options(so, tcp);
    if (tcp && !proc::cb_listen)
        set_keepalive(so);
    return so;
}

int make_socket(int family, int type, int protocol)
{
    int so = open_socket(family, type, protocol);
    if (so >= 0)
        return so;
    report_error(uint32_t(-so), family == AF_INET6 ? "socket(AF_INET6, cso_type, cso_protocol)"
                                                   : "socket(AF_INET, cso_type, cso_protocol)");
    return -1;
}

int set_ipv6_only(int so, bool only)
{
    int value = only ? 1 : 0;
    return setsockopt(so, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0 ? 0 : -errno;
}

int try_bind(int so, const net_address &addr)
{
    return bind(so, addr.get(), addr.size) == 0 ? 0 : -errno;
}

int bind_socket(int so, const net_address &addr, const char *context)
{
    int e = try_bind(so, addr);
    if (e == 0)
        return 0;
    report_error(uint32_t(-e), context);
    close(so);
    return -1;
}

int start_listening(int so, int backlog)
{
    if (listen(so, backlog) == 0)
        return 0;
    report_error(uint32_t(errno), "listen(so, cw_connections)");
    close(so);
    return -1;
}
