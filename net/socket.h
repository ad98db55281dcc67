// Making the bridge's sockets: one call per step, each reporting its own
// failure under the name of the call it made.
#pragma once
#include "net/address.h"
#include "os/socket.h"

// A socket of the family (k_family_ipv4, k_family_ipv6), TCP or else UDP,
// with the bridge's options (set_socket_options, and keep-alive for a TCP
// client). Returns it, or an invalid handle after the report under
// "socket(AF_INET, cso_type, cso_protocol)" (AF_INET6 for that family).
os::socket_handle make_socket(int family, bool tcp);

// The same without the report: 0 with *out set, or -errno. The server
// tries an IPv6 socket first this way, since a machine without IPv6 is no
// error.
int open_socket(int family, bool tcp, os::socket_handle *out);

// Whether an IPv6 socket takes IPv4 peers too (as ::ffff:a.b.c.d): off for
// a dual-stack listener, on for one bound to an IPv6 address of its own.
// Returns 0 or -errno.
int set_ipv6_only(os::socket_handle so, bool only);

// Binds so to addr. Returns 0, or -1 after the report under context (the
// socket is then closed).
int bind_socket(os::socket_handle so, const net_address &addr, const char *context);

// Binds so to addr without a report. Returns 0 or -errno; the socket stays
// open.
int try_bind(os::socket_handle so, const net_address &addr);

// Listens on so with a backlog. Returns 0, or -1 after the report under
// "listen(so, cw_connections)" (the socket is then closed).
int start_listening(os::socket_handle so, int backlog);
