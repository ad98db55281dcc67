// Address literals and endpoint texts over inet_pton and inet_ntop, which
// read and write numbers only and never ask a resolver.
#include "net/address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// ::ffff:0:0/96, the prefix of an IPv4-mapped IPv6 address.
constexpr uint8_t k_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const net_address &a)
{
    return a.family() == AF_INET6 &&
           memcmp(a.u.in6.sin6_addr.s6_addr, k_mapped_prefix, sizeof k_mapped_prefix) == 0;
}

} // namespace

uint16_t net_address::port() const
{
    return ntohs(family() == AF_INET6 ? u.in6.sin6_port : u.in.sin_port);
}

void net_address::set_port(uint16_t port)
{
    if (family() == AF_INET6)
        u.in6.sin6_port = htons(port);
    else
        u.in.sin_port = htons(port);
}

net_address address_any(int family, uint16_t port)
{
    net_address a;
    if (family == AF_INET6) {
        a.u.in6.sin6_family = AF_INET6;
        a.u.in6.sin6_addr = in6addr_any;
        a.size = sizeof a.u.in6;
    } else {
        a.u.in.sin_family = AF_INET;
        a.u.in.sin_addr.s_addr = htonl(INADDR_ANY);
        a.size = sizeof a.u.in;
    }
    a.set_port(port);
    return a;
}

bool address_unbracket(const char *text, char *out, size_t size)
{
    size_t n = strlen(text);
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        ++text;
        n -= 2;
    }
    if (n >= size)
        return false;
    memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

int address_parse(const char *text, uint16_t port, net_address *out)
{
    net_address a;
    char bare[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, text, &a.u.in.sin_addr) == 1) {
        a.u.in.sin_family = AF_INET;
        a.size = sizeof a.u.in;
    } else if (address_unbracket(text, bare, sizeof bare) &&
               inet_pton(AF_INET6, bare, &a.u.in6.sin6_addr) == 1) {
        a.u.in6.sin6_family = AF_INET6;
        a.size = sizeof a.u.in6;
    } else {
        return -EINVAL;
    }
    a.set_port(port);
    *out = a;
    return 0;
}

bool address_looks_ipv4(const char *text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if ((*text < '0' || *text > '9') && *text != '.')
            return false;
    return true;
}

bool address_looks_ipv6(const char *text)
{
    return text[0] == '[' || strchr(text, ':') != nullptr;
}

net_address address_unmapped(const net_address &a)
{
    if (!is_mapped(a))
        return a;
    net_address v4;
    v4.u.in.sin_family = AF_INET;
    memcpy(&v4.u.in.sin_addr, a.u.in6.sin6_addr.s6_addr + 12, 4);
    v4.u.in.sin_port = a.u.in6.sin6_port;
    v4.size = sizeof v4.u.in;
    return v4;
}

bool address_equal(const net_address &a, const net_address &b)
{
    if (a.family() != b.family() || a.port() != b.port())
        return false;
    if (a.family() == AF_INET6)
        return memcmp(&a.u.in6.sin6_addr, &b.u.in6.sin6_addr, sizeof a.u.in6.sin6_addr) == 0 &&
               a.u.in6.sin6_scope_id == b.u.in6.sin6_scope_id;
    return a.u.in.sin_addr.s_addr == b.u.in.sin_addr.s_addr;
}

const char *address_text(const net_address &a, char *out, size_t size)
{
    net_address plain = address_unmapped(a);
    const void *bytes = plain.family() == AF_INET6 ? static_cast<const void *>(&plain.u.in6.sin6_addr)
                                                   : static_cast<const void *>(&plain.u.in.sin_addr);
    int family = plain.family() == AF_INET6 ? AF_INET6 : AF_INET;
    if (size == 0)
        return out;
    if (!inet_ntop(family, bytes, out, socklen_t(size)))
        out[0] = '\0';
    return out;
}

const char *endpoint_text(const net_address &a, char *out, size_t size)
{
    char host[INET6_ADDRSTRLEN];
    address_text(a, host, sizeof host);
    bool v6 = address_unmapped(a).family() == AF_INET6;
    snprintf(out, size, v6 ? "[%s]:%u" : "%s:%u", host, unsigned(a.port()));
    return out;
}
