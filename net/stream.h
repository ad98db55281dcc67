// Stream socket calls of a session's life outside the channel: accepting a
// connection, connecting one, and looking at the first bytes a peer sent
// without taking them.
#pragma once
#include <cstddef>
#include <netinet/in.h>
#include <sys/types.h>

// Accepts the next connection on the listening socket so, its peer into
// *peer. Returns the new socket, or -errno. EINTR is retried.
int accept_next(int so, sockaddr_in *peer);

// Connects so to addr. Returns 0 or -errno. EINTR is retried.
int connect_to(int so, const sockaddr_in &addr);

// Copies up to size bytes that wait on so without taking them. Returns the
// count, 0 when the peer closed, or -errno (-EAGAIN when the socket's
// receive time-out passed). EINTR is retried.
ssize_t peek_bytes(int so, void *buffer, size_t size);

// Waits until at least `bytes` bytes wait on so (or the peer closed, or an
// error is pending), at most timeout_ms. Returns 1 when they do, 0 at the
// time limit, or -errno.
int wait_for_bytes(int so, size_t bytes, int timeout_ms);
