// Socket addresses of either family, IPv4 or IPv6, as plain values: reading
// an address literal, the text of an endpoint as the bridge's lines print
// it, and the IPv4 address hidden in an IPv4-mapped IPv6 one. Pure: no
// socket, no resolver.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// An endpoint's text: "[" an IPv6 address "]:" a port and the terminator,
// the longest there is (INET6_ADDRSTRLEN counts its own terminator).
constexpr size_t k_endpoint_text_size = 1 + INET6_ADDRSTRLEN + 2 + 5;

// One socket address of either family; size is what the kernel is told.
struct net_address {
    // The largest member comes first: u{} zeroes the first member only, and
    // a scope id left unset would make two equal addresses differ.
    union {
        sockaddr_in6 in6;
        sockaddr_in in;
        sockaddr sa;
    } u{};
    socklen_t size = 0;

    int family() const { return u.sa.sa_family; }
    uint16_t port() const;
    void set_port(uint16_t port);
    const sockaddr *get() const { return &u.sa; }
    sockaddr *get() { return &u.sa; }
};

// The wildcard address of family (AF_INET or AF_INET6) with port.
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
