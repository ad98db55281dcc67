// Stream socket calls of a session's life outside the channel: accepting a
// connection, connecting one, and looking at the first bytes a peer sent
// without taking them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/address.h"
#include "os/socket.h"

// Accepts the next connection on the listening socket so, its peer into
// *peer. Returns 0 with *out set, or -errno. EINTR is retried.
int accept_next(os::socket_handle so, os::socket_handle *out, net_address *peer);

// Connects so to addr, waiting at most timeout_ms for the connection to be
// made. Returns 0, -ETIMEDOUT at the time limit, or -errno (a shutdown of
// the socket from another thread ends the wait with its error). The socket
// is blocking again afterwards.
int connect_to(os::socket_handle so, const net_address &addr, int timeout_ms);

// Copies up to size bytes that wait on so without taking them. Returns the
// count, 0 when the peer closed, or -errno (-EAGAIN when none wait). EINTR
// is retried.
int64_t peek_bytes(os::socket_handle so, void *buffer, size_t size);

// Waits until at least `bytes` bytes wait on so (or the peer closed, or an
// error is pending), at most timeout_ms. Returns 1 when they do, 0 at the
// time limit, or -errno.
int wait_for_bytes(os::socket_handle so, size_t bytes, int timeout_ms);
