// Address values to and from sockaddr_in and sockaddr_in6, and address texts
// over inet_pton and inet_ntop.
#include "os/posix/sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

// Converts endpoints between the layer's address and the system's sockaddr, and address bytes to
// and from text. Ports are swapped between host and network order on the way, while address bytes
// are in network order on both sides and are copied as they are. The assertion ties the layer's
// text size to the system's own constant.
static_assert(os::k_address_text_size == INET6_ADDRSTRLEN);

namespace os {

namespace {

int system_family(int family) { return family == family_ipv6 ? AF_INET6 : AF_INET; }

} // namespace

int address_from_text(int family, const char *text, uint8_t *bytes)
{
    // Malformed text gives 0 and leaves errno alone, so the error code is named here.
    return inet_pton(system_family(family), text, bytes) == 1 ? 0 : -EINVAL;
}

int address_to_text(int family, const uint8_t *bytes, char *out, size_t size)
{
    // Without room for even a terminator, the write to out[0] below would be out of bounds.
    if (size == 0)
        return -ENOSPC;
    if (inet_ntop(system_family(family), bytes, out, socklen_t(size)))
        return 0;
    out[0] = '\0';
    return -errno;
}

unsigned socket_address_room() { return sizeof(posix::sockaddr_any); }

namespace posix {

socklen_t to_sockaddr(const address &a, sockaddr_any *out)
{
    // Clears the padding and the fields not set below, such as the IPv6 flow information.
    memset(out, 0, sizeof *out);
    if (a.family() == family_ipv6) {
        out->in6.sin6_family = AF_INET6;
        out->in6.sin6_port = htons(a.port());
        out->in6.sin6_scope_id = a.scope_id;
        memcpy(out->in6.sin6_addr.s6_addr, a.bytes, 16);
        return sizeof out->in6;
    }
    if (a.family() == family_ipv4) {
        out->in.sin_family = AF_INET;
        out->in.sin_port = htons(a.port());
        memcpy(&out->in.sin_addr, a.bytes, 4);
        return sizeof out->in;
    }
    return 0;
}

address from_sockaddr(const sockaddr *sa, socklen_t size)
{
    address a;
    // The size is checked before the cast structure is read; a sockaddr cut short leaves the
    // address at family 0.
    if (sa->sa_family == AF_INET6 && size >= socklen_t(sizeof(sockaddr_in6))) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        a.family_id = family_ipv6;
        a.port_number = ntohs(in6->sin6_port);
        a.scope_id = in6->sin6_scope_id;
        memcpy(a.bytes, in6->sin6_addr.s6_addr, 16);
    } else if (sa->sa_family == AF_INET && size >= socklen_t(sizeof(sockaddr_in))) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        a.family_id = family_ipv4;
        a.port_number = ntohs(in->sin_port);
        memcpy(a.bytes, &in->sin_addr, 4);
    }
    return a;
}

} // namespace posix

} // namespace os
