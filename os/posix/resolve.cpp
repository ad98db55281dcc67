// Name resolution over getaddrinfo. AI_ADDRCONFIG is not asked for: glibc
// would then drop ::1 on a machine whose only IPv6 address is the loopback
// one, and an address that cannot be reached fails fast at its connect
// anyway.
#include "os/resolve.h"

#include <cstring>
#include <netdb.h>

#include "os/posix/sockaddr.h"

namespace os {

namespace {

bool same(const address &a, const address &b)
{
    return a.family() == b.family() && a.scope_id == b.scope_id &&
           memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

bool already_there(const address *out, size_t count, const address &a)
{
    for (size_t i = 0; i < count; ++i)
        if (same(out[i], a))
            return true;
    return false;
}

} // namespace

int resolve_name(const char *host, bool stream, address *out, size_t max, size_t *count)
{
    *count = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo *list = nullptr;
    int e = getaddrinfo(host, nullptr, &hints, &list);
    if (e != 0)
        return e;
    for (addrinfo *i = list; i && *count < max; i = i->ai_next) {
        address a = posix::from_sockaddr(i->ai_addr, i->ai_addrlen);
        if (a.family() != 0 && !already_there(out, *count, a))
            out[(*count)++] = a;
    }
    freeaddrinfo(list);
    return 0;
}

int resolve_no_name() { return EAI_NONAME; }
int resolve_no_memory() { return EAI_MEMORY; }

const char *resolve_error_text(int code) { return gai_strerror(code); }

} // namespace os
