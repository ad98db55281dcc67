// Socket addresses as plain values: a family, the address's bytes in network
// order, a port and IPv6's scope. The system's own form (a sockaddr on POSIX)
// is made from one and read into one inside this layer only, and the texts of
// addresses are read and written here with the system's own conversions,
// which handle numbers only and never ask a resolver.
#pragma once
#include <cstddef>
#include <cstdint>

namespace os {

// The address families, named by the version of IP.
constexpr int family_ipv4 = 4;
constexpr int family_ipv6 = 6;

// The longest text of an address alone, IPv4-mapped IPv6 included, with its
// terminator ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255").
constexpr size_t k_address_text_size = 46;

// One endpoint of either family, or none (family 0). Two addresses that are
// the same hold the same bytes: what a family does not use stays zero.
struct address {
    uint8_t bytes[16] = {};   // the address in network order: 4 bytes for IPv4
    uint32_t scope_id = 0;    // the interface of an IPv6 link-local address
    uint16_t port_number = 0; // in host order
    uint8_t family_id = 0;    // family_ipv4, family_ipv6 or 0

    int family() const { return family_id; }
    uint16_t port() const { return port_number; }
    void set_port(uint16_t port) { port_number = port; }
    // How many of bytes the family uses: 4, 16, or 0 for none.
    size_t byte_count() const
    {
        return family_id == family_ipv6 ? 16 : family_id == family_ipv4 ? 4 : 0;
    }
};

// Reads the text of an address of the family (dotted IPv4, or IPv6 without
// brackets) into the family's bytes. Returns 0, or -EINVAL when it is none.
// Any thread.
int address_from_text(int family, const char *text, uint8_t *bytes);

// Writes the text of the family's address bytes into out (at most size
// bytes, terminated). Returns 0, or -ENOSPC when it does not fit (out then
// holds an empty text when size > 0). Any thread.
int address_to_text(int family, const uint8_t *bytes, char *out, size_t size);

// The size of the system's socket address of the larger family, which an
// accept is given room for (28 for sockaddr_in6). Any thread.
unsigned socket_address_room();

} // namespace os
