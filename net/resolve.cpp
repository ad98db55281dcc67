// Name resolution over getaddrinfo. Literals are read without the
// resolver, so an address never waits for DNS. AI_ADDRCONFIG is not asked
// for: glibc would then drop ::1 on a machine whose only IPv6 address is
// the loopback one, and an address that cannot be reached fails fast at
// its connect anyway, after which the next one is tried.
#include "net/resolve.h"

#include <netdb.h>
#include <cstring>

namespace {

bool already_there(const net_address *out, size_t count, const net_address &a)
{
    for (size_t i = 0; i < count; ++i)
        if (address_equal(out[i], a))
            return true;
    return false;
}

} // namespace

int resolve_host(const char *host, uint16_t port, int socktype, net_address *out, size_t max,
                 size_t *count)
{
    *count = 0;
    if (max == 0)
        return EAI_MEMORY;
    if (address_parse(host, port, &out[0]) == 0) {
        *count = 1;
        return 0;
    }
    if (address_looks_ipv4(host))
        return EAI_NONAME; // a short form like 127.1: inet_aton would take it
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo *list = nullptr;
    int e = getaddrinfo(host, nullptr, &hints, &list);
    if (e != 0)
        return e;
    for (addrinfo *i = list; i && *count < max; i = i->ai_next) {
        if ((i->ai_family != AF_INET && i->ai_family != AF_INET6) ||
            i->ai_addrlen > sizeof out[0].u)
            continue;
        net_address a;
        memcpy(&a.u, i->ai_addr, i->ai_addrlen);
        a.size = i->ai_addrlen;
        a.set_port(port);
        if (!already_there(out, *count, a))
            out[(*count)++] = a;
    }
    freeaddrinfo(list);
    return *count ? 0 : EAI_NONAME;
}

const char *resolve_reason(int code)
{
    return gai_strerror(code);
}
