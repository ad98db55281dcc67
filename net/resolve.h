// Host names to addresses, through the system's resolver (os/resolve.h:
// /etc/hosts, DNS, whatever nsswitch.conf names). Called at start-up only,
// on the main thread: a lookup may wait for the network.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/address.h"

// The most addresses a name gives the client to try.
constexpr size_t k_max_resolved = 16;

// The addresses of host (a literal of either family, bracketed IPv6
// included, or a name) for TCP (stream) or UDP sockets, each with port,
// in the resolver's order of preference, duplicates left out. Returns 0 with at
// least one address in out[0..*count) (at most max), or the resolver's
// code (resolve_reason gives its text).
int resolve_host(const char *host, uint16_t port, bool stream, net_address *out, size_t max,
                 size_t *count);

// The resolver's text for a code of resolve_host.
const char *resolve_reason(int code);
