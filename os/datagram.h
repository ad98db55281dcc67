// Datagram sockets (UDP): one datagram in with its sender, one out to an
// address or on a connected socket. Made, bound and closed as stream
// sockets are (os/socket.h, stream false). Each call returns a count or a
// negative error code (os/error.h); EINTR never reaches a caller.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/socket_address.h"
#include "os/buffer.h"
#include "os/socket.h"

namespace os {

// Receives one datagram of up to size bytes, waiting as the socket does;
// its sender into *source. Returns its size (0 for an empty one, or after
// the socket was shut down), or the error of recvfrom().
int64_t datagram_recv(socket_handle s, void *buffer, size_t size, address *source);

// Sends the count parts as one datagram to *to, or on the connected socket
// when to is null, without waiting. Returns its size, or the error of
// sendmsg() (-EAGAIN when the socket cannot take it now). Any thread.
int64_t datagram_sendv(socket_handle s, const buffer *parts, int count, const address *to);

} // namespace os
