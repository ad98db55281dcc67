// CIDR networks: parsing, membership and text, over the address bytes in
// network order.
#include "net/network.h"

#include <cstdio>
#include <cstring>

namespace {

// The longest text of a network that is read: a bracketed IPv6 address,
// "/" and three digits; anything longer is no network.
constexpr size_t k_network_input_max = 2 + 45 + 1 + 3;

unsigned family_bits(int family) { return family == k_family_ipv6 ? 128 : 32; }

// ::ffff:0:0/96, the IPv4-mapped addresses.
constexpr uint8_t k_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned k_mapped_bits = 96;

// A network inside ::ffff:0:0/96 is the IPv4 network it maps: peers are
// matched as the IPv4 addresses they carry, so the IPv6 form would hold
// none of them.
void unmap(net_network *net)
{
    if (net->family != k_family_ipv6 || net->prefix < k_mapped_bits ||
        memcmp(net->bytes, k_mapped_prefix, sizeof k_mapped_prefix) != 0)
        return;
    uint8_t v4[4];
    memcpy(v4, net->bytes + sizeof k_mapped_prefix, 4);
    memset(net->bytes, 0, sizeof net->bytes);
    memcpy(net->bytes, v4, 4);
    net->family = k_family_ipv4;
    net->prefix -= k_mapped_bits;
}

// Reads the prefix: one to three decimal digits, at most max.
bool read_prefix(const char *text, unsigned max, unsigned *prefix)
{
    size_t n = strlen(text);
    if (n == 0 || n > 3)
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + unsigned(text[i] - '0');
    }
    if (value > max)
        return false;
    *prefix = value;
    return true;
}

// The address bytes of a (4 or 16 of them) into bytes.
void address_bytes(const net_address &a, uint8_t *bytes)
{
    memcpy(bytes, a.bytes, a.family() == k_family_ipv6 ? 16 : 4);
}

// Clears every bit past the prefix; returns whether any was set.
bool clear_host_bits(uint8_t *bytes, unsigned prefix, unsigned bits)
{
    bool any = false;
    for (unsigned i = prefix; i < bits; ++i) {
        uint8_t mask = uint8_t(0x80u >> (i % 8));
        if (bytes[i / 8] & mask) {
            any = true;
            bytes[i / 8] &= uint8_t(~mask);
        }
    }
    return any;
}

bool prefix_matches(const uint8_t *a, const uint8_t *b, unsigned prefix)
{
    unsigned whole = prefix / 8, rest = prefix % 8;
    if (memcmp(a, b, whole) != 0)
        return false;
    if (rest == 0)
        return true;
    uint8_t mask = uint8_t(0xff00u >> rest);
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

network_error network_parse(const char *text, size_t length, net_network *out)
{
    if (length > k_network_input_max)
        return network_error::not_an_address;
    char copy[k_network_input_max + 1];
    memcpy(copy, text, length);
    copy[length] = '\0';
    if (memchr(copy, '\0', length))
        return network_error::not_an_address;
    char *slash = strchr(copy, '/');
    if (slash)
        *slash = '\0';
    net_address a;
    if (address_parse(copy, 0, &a) != 0)
        return network_error::not_an_address;
    net_network net;
    net.family = a.family();
    unsigned bits = family_bits(net.family);
    net.prefix = bits;
    if (slash && !read_prefix(slash + 1, bits, &net.prefix))
        return network_error::bad_prefix;
    address_bytes(a, net.bytes);
    unmap(&net);
    bool host = clear_host_bits(net.bytes, net.prefix, family_bits(net.family));
    *out = net;
    return host ? network_error::host_bits : network_error::none;
}

bool network_contains(const net_network &net, const net_address &a)
{
    net_address plain = address_unmapped(a);
    if (plain.family() != net.family)
        return false;
    uint8_t bytes[16];
    address_bytes(plain, bytes);
    return prefix_matches(bytes, net.bytes, net.prefix);
}

const char *network_text(const net_network &net, char *out, size_t size)
{
    char host[os::k_address_text_size] = {};
    int family = net.family == k_family_ipv6 ? k_family_ipv6 : k_family_ipv4;
    os::address_to_text(family, net.bytes, host, sizeof host);
    snprintf(out, size, "%s/%u", host, net.prefix);
    return out;
}

bool net_allow_list::allows(const net_address &a) const
{
    for (unsigned i = 0; i < count; ++i)
        if (network_contains(nets[i], a))
            return true;
    return false;
}
