// Host names to addresses through the system's resolver (getaddrinfo on
// POSIX: /etc/hosts, DNS, whatever nsswitch.conf names). A lookup may wait
// for the network. Its failures are the resolver's own codes, not those of
// os/error.h, with texts of their own.
#pragma once
#include <cstddef>

#include "os/socket_address.h"

namespace os {

// The IPv4 and IPv6 addresses of host for TCP (stream) or UDP sockets, in
// the resolver's order, duplicates left out, port 0, at most max of them
// into out. Returns 0 with *count set (perhaps 0), or the resolver's code.
// Any thread.
int resolve_name(const char *host, bool stream, address *out, size_t max, size_t *count);

// The resolver's codes for a name that has no address, and for a lack of
// memory.
int resolve_no_name();
int resolve_no_memory();

// The resolver's text for one of its codes. Any thread.
const char *resolve_error_text(int code);

} // namespace os
