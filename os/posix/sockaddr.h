// Conversions between the layer's address values and POSIX's sockaddr, for
// the calls of os/posix that take or give one. Private to os/posix.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "os/socket_address.h"

namespace os::posix {

// Room for a sockaddr of either family.
union sockaddr_any {
    sockaddr_in6 in6;
    sockaddr_in in;
    sockaddr sa;
};

// The sockaddr of a into *out; returns its size (0 for an address of no
// family, with *out zeroed).
socklen_t to_sockaddr(const address &a, sockaddr_any *out);

// The address in a sockaddr of size bytes; one of another family gives an
// address of family 0.
address from_sockaddr(const sockaddr *sa, socklen_t size);

} // namespace os::posix
