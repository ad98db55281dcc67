// Networks in CIDR notation and the list of networks a server lets in:
// reading "192.0.2.0/24" or "2001:db8::/32", asking whether a peer's
// address lies in one of them, and printing them back. Pure: values only,
// no allocation, so the check costs an accept or a datagram a few compares.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/address.h"

// A network: the family's address bytes with every bit past the prefix
// clear.
struct net_network {
    int family = 0;     // k_family_ipv4 or k_family_ipv6
    unsigned prefix = 0; // 0..32 or 0..128
    uint8_t bytes[16] = {};
};

// Why a text is no network, for the line that refuses it.
enum class network_error {
    none,
    not_an_address, // the part before "/" is no IPv4 or IPv6 address
    bad_prefix,     // the prefix is no number from 0 to 32 (IPv4) or 128 (IPv6)
    host_bits,      // bits are set past the prefix: an address, not a network
};

// Reads a network of `length` bytes at text: an address, "/", and the
// prefix length in decimal; an address alone is the network of that one
// address (/32, /128). IPv6 may be bracketed ("[::1]/128"). Returns
// network_error::none with *out set, or why it is none (*out then holds
// the network the text's address lies in when the error is host_bits).
network_error network_parse(const char *text, size_t length, net_network *out);

// Whether the address lies in the network. An IPv4-mapped IPv6 address is
// taken as the IPv4 address it carries, so an IPv4 network lets in the
// IPv4 clients that a dual-stack socket shows as ::ffff:a.b.c.d.
bool network_contains(const net_network &net, const net_address &a);

// "192.0.2.0/24", "2001:db8::/32". Writes at most size bytes, terminated;
// returns out.
const char *network_text(const net_network &net, char *out, size_t size);
// The longest network text: an IPv6 address, "/" and three digits.
constexpr size_t k_network_text_size = 46 + 1 + 3;

// The networks that may connect. Filled at start-up, read by every accept
// and datagram afterwards.
struct net_allow_list {
    static constexpr unsigned k_max = 64;
    net_network nets[k_max];
    unsigned count = 0;

    // Whether a peer at address a may connect: it lies in one of the
    // networks.
    bool allows(const net_address &a) const;
};
