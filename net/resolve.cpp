// Name resolution: literals are read without the resolver, so an address
// never waits for DNS; names go to the system's (os/resolve.h).
#include "net/resolve.h"

#include "os/resolve.h"

int resolve_host(const char *host, uint16_t port, bool stream, net_address *out, size_t max,
                 size_t *count)
{
    *count = 0;
    if (max == 0)
        return os::resolve_no_memory();
    if (address_parse(host, port, &out[0]) == 0) {
        *count = 1;
        return 0;
    }
    if (address_looks_ipv4(host))
        return os::resolve_no_name(); // a short form like 127.1: inet_aton would take it
    int e = os::resolve_name(host, stream, out, max, count);
    if (e != 0)
        return e;
    for (size_t i = 0; i < *count; ++i)
        out[i].set_port(port);
    return *count ? 0 : os::resolve_no_name();
}

const char *resolve_reason(int code)
{
    return os::resolve_error_text(code);
}
