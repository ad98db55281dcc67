// Address literals and endpoint texts over the layer's text conversions
// (inet_pton and inet_ntop), which handle numbers only and never ask a resolver.
#include "net/address.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// ::ffff:0:0/96, the prefix of an IPv4-mapped IPv6 address.
constexpr uint8_t k_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const net_address &a)
{
    return a.family() == k_family_ipv6 &&
           memcmp(a.bytes, k_mapped_prefix, sizeof k_mapped_prefix) == 0;
}

} // namespace

net_address address_any(int family, uint16_t port)
{
    net_address a;
    a.family_id = uint8_t(family == k_family_ipv6 ? k_family_ipv6 : k_family_ipv4);
    a.set_port(port); // every address byte zero: INADDR_ANY, in6addr_any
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
    char bare[os::k_address_text_size];
    if (os::address_from_text(k_family_ipv4, text, a.bytes) == 0) {
        a.family_id = k_family_ipv4;
    } else if (address_unbracket(text, bare, sizeof bare) &&
               os::address_from_text(k_family_ipv6, bare, a.bytes) == 0) {
        a.family_id = k_family_ipv6;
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
    v4.family_id = k_family_ipv4;
    memcpy(v4.bytes, a.bytes + sizeof k_mapped_prefix, 4);
    v4.set_port(a.port());
    return v4;
}

// What a family does not use stays zero, so the bytes compare whole.
bool address_equal(const net_address &a, const net_address &b)
{
    return a.family() == b.family() && a.port() == b.port() && a.scope_id == b.scope_id &&
           memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

const char *address_text(const net_address &a, char *out, size_t size)
{
    net_address plain = address_unmapped(a);
    if (size == 0)
        return out;
    os::address_to_text(plain.family() == k_family_ipv6 ? k_family_ipv6 : k_family_ipv4,
                        plain.bytes, out, size);
    return out;
}

const char *endpoint_text(const net_address &a, char *out, size_t size)
{
    char host[os::k_address_text_size];
    address_text(a, host, sizeof host);
    bool v6 = address_unmapped(a).family() == k_family_ipv6;
    snprintf(out, size, v6 ? "[%s]:%u" : "%s:%u", host, unsigned(a.port()));
    return out;
}
