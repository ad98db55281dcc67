// socket, bind and listen, with their reports.
#include "net/socket.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"

int make_socket(int type, int protocol)
{
    int so = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (so < 0) {
        report_error(uint32_t(errno), "socket(AF_INET, cso_type, cso_protocol)");
        return -1;
    }
    // The options only tune the socket: one that fails leaves it usable.
    bool tcp = protocol == IPPROTO_TCP;
    set_socket_options(so, tcp);
    if (tcp && !proc::cb_listen)
        set_keepalive(so);
    return so;
}

int bind_socket(int so, const sockaddr_in &addr, const char *context)
{
    if (bind(so, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return 0;
    report_error(uint32_t(errno), context);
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
