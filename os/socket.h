// Stream sockets (TCP): the handle every layer above names a socket by, and
// the calls of a connection's life: make, bind, listen, accept, connect,
// send, receive, peek, shut down and close. Each returns 0 (or a count, or
// fills a handle) on success and a negative error code (os/error.h) on
// failure; EINTR never reaches a caller.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/socket_address.h"
#include "os/buffer.h"

namespace os {

// A socket as the system knows it: the fd on POSIX, a SOCKET on Windows. A
// plain value; copying it does not duplicate the socket.
class socket_handle {
public:
    constexpr socket_handle() = default;
    constexpr explicit socket_handle(intptr_t value) : value(value) {}
    constexpr bool valid() const { return value != -1; }
    // The number that the bridge's lines print for the socket (-1 for none).
    constexpr int number() const { return int(value); }
    constexpr intptr_t native() const { return value; }
    friend constexpr bool operator==(socket_handle, socket_handle) = default;

private:
    intptr_t value = -1; // -1 is both an invalid fd and INVALID_SOCKET
};

constexpr socket_handle invalid_socket{};

// Senders read a session's handle on every send: it must stay a plain load.
static_assert(std::atomic<socket_handle>::is_always_lock_free);

// A new socket of the family (family_ipv4, family_ipv6): TCP when stream,
// else UDP; not inherited by child processes. Returns 0 with *out set, or
// the error of socket().
int socket_open(int family, bool stream, socket_handle *out);

// Closes the socket. Returns 0 or the error of close().
int socket_close(socket_handle s);

// bind() and listen(). Return 0 or the error.
int socket_bind(socket_handle s, const address &local);
int socket_listen(socket_handle s, int backlog);

// Accepts the next connection of the listening socket s, its peer into
// *peer; the new socket is not inherited. Returns 0 with *out set, or the
// error of accept4().
int socket_accept(socket_handle s, socket_handle *out, address *peer);

// Connects s to the address, waiting at most timeout_ms for the connection
// to be made. Returns 0, -ETIMEDOUT at the time limit, or the error (a
// shutdown of the socket from another thread ends the wait with its error).
// The socket is blocking again afterwards.
int socket_connect(socket_handle s, const address &to, int timeout_ms);

// One receive of up to size bytes, waiting as the socket does. Returns the
// count, 0 when the peer ended the stream, or the error of recv() (-EAGAIN
// when the socket's receive time-out passed).
int64_t socket_recv(socket_handle s, void *buffer, size_t size);

// Copies up to size bytes that wait on s without taking them and without
// waiting. Returns the count, 0 when the peer closed, or the error (-EAGAIN
// when none wait).
int64_t socket_peek(socket_handle s, void *buffer, size_t size);

// Hands the count parts to the socket in one call without waiting (nor a
// signal when the peer is gone). Returns the bytes it took, or the error
// (-EAGAIN when it takes none now, -EPIPE when the peer is gone). Any
// thread.
int64_t socket_sendv(socket_handle s, const buffer *parts, int count);

// Which way a shutdown stops the socket.
enum class shut { receive, send, both };

// shutdown(): wakes a receive blocked on the socket (receive, both). The
// socket stays open. Returns 0 or the error. Any thread.
int socket_shutdown(socket_handle s, shut how);

// The local address of the socket into *out. Returns 0 or the error of
// getsockname().
int socket_local_address(socket_handle s, address *out);

} // namespace os
