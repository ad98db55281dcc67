// accept, connect and peeking, over os/socket.h and os/poller.h.
#include "net/stream.h"

#include "os/poller.h"

int accept_next(os::socket_handle so, os::socket_handle *out, net_address *peer)
{
    *peer = net_address{};
    return os::socket_accept(so, out, peer);
}

// A blocking connect would wait for the kernel's own SYN retries, two
// minutes and more; a client with another address to try must not.
int connect_to(os::socket_handle so, const net_address &addr, int timeout_ms)
{
    return os::socket_connect(so, addr, timeout_ms);
}

int64_t peek_bytes(os::socket_handle so, void *buffer, size_t size)
{
    return os::socket_peek(so, buffer, size);
}

int wait_for_bytes(os::socket_handle so, size_t bytes, int timeout_ms)
{
    return os::wait_for_bytes(so, int(bytes), timeout_ms);
}
