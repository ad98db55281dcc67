// Socket addresses of either family, IPv4 or IPv6, as plain values: reading
// an address literal, the text of an endpoint as the bridge's lines print
// it, and the IPv4 address hidden in an IPv4-mapped IPv6 one. Pure: no
// socket, no resolver.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/socket_address.h"

// An endpoint's text: "[" an IPv6 address "]:" a port and the terminator,
// the longest there is (k_address_text_size counts its own terminator).
constexpr size_t k_endpoint_text_size = 1 + os::k_address_text_size + 2 + 5;

// The address families.
constexpr int k_family_ipv4 = os::family_ipv4;
constexpr int k_family_ipv6 = os::family_ipv6;

// One socket address of either family, as a value (os/address.h): family(),
// port() and set_port(); what the system makes of it stays below os/.
using net_address = os::address;

// The wildcard address of family (k_family_ipv4, k_family_ipv6) with port.
net_address address_any(int family, uint16_t port);

// Reads an address literal: a dotted IPv4 address ("192.0.2.1", no short
// forms), or an IPv6 address with or without brackets ("::1", "[::1]").
// Returns 0 with *out set (with port), or -EINVAL for anything else, a host
// name included.
int address_parse(const char *text, uint16_t port, net_address *out);

// Whether text is made of digits and dots only: what can only have been
// meant as an IPv4 address, never as a name.
bool address_looks_ipv4(const char *text);
// Whether text can only have been meant as an IPv6 address: it holds a
// colon or opens with a bracket.
bool address_looks_ipv6(const char *text);

// The address without brackets: "[::1]" gives "::1"; any other text is
// copied as it is. Returns false when it does not fit size bytes.
bool address_unbracket(const char *text, char *out, size_t size);

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), as
// an IPv4 address with the same port; any other address as it is.
net_address address_unmapped(const net_address &a);

// Whether two addresses are the same family, address and port.
bool address_equal(const net_address &a, const net_address &b);

// The endpoint as the bridge's lines print it: "192.0.2.1:80" for IPv4
// (also when it came IPv4-mapped), "[2001:db8::1]:80" for IPv6. Writes at
// most size bytes, terminated; returns out.
const char *endpoint_text(const net_address &a, char *out, size_t size);

// The address alone, without port or brackets: "192.0.2.1", "::1".
const char *address_text(const net_address &a, char *out, size_t size);
