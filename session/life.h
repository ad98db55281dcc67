// A session's whole life, on the server's side (a new connection, or the
// UDP server's wait for its first datagram) and the client's (a connection
// made by the main thread): its opening, the moment it serves, its receive
// path (session/receive.h) and its end (end_session, session/end.h).
#pragma once
#include <cstdint>

#include "os/socket.h"

struct K_SO_TASK;

// One session of the server on the accepted socket s (the UDP task: on the
// bound socket), from its opening through its receive path to its end. The
// task's worker.
void run_server_session(K_SO_TASK *task, os::socket_handle s);

// Serves the client task's one connection once the main thread made it,
// waiting for the start signal until then, from its working line to its
// end. Returns true when a session ran (the first end of a client's run
// ends the run), false when the task was released without one. The task's
// worker.
bool run_client_session(K_SO_TASK *task);

// Opens a session of the server on the accepted socket s (or, for the UDP
// task, on the bound socket): counts it, prints its SYN line, detects what
// it speaks and opens that kind. Returns the bytes held at the start of the
// receive buffer, or -1 when the session must end without serving. The
// task's worker.
int64_t open_server_session(K_SO_TASK *task, os::socket_handle s);

// Marks a stream session serving: the kind line, no receive time-out, and
// the serial reader woken. The task's worker.
void serve_session(K_SO_TASK *task);

// Completes the session's SYN line with what it is ("WS", "HTTP GET /
// 200"), unless another session started or ended since that line (then it
// stays open); in the journal always. The task's worker.
void say_kind(K_SO_TASK *task, const char *what);

// Says what a session came to ("HTTP GET / 200") as say_kind does, but
// never leaves it unsaid: on a line of its own when the SYN line is no
// longer this session's. The task's worker.
void say_outcome(K_SO_TASK *task, const char *what);

// Marks a client's connected session serving and prints its working line.
// The task's worker.
void serve_client_session(K_SO_TASK *task);

// One receive into the receive buffer behind carry bytes kept there.
// Returns the bytes received, 0 when the peer or a stop ended the
// session, or -errno. The UDP server's session starts serving with its
// first datagram. The task's worker.
int64_t receive_session(K_SO_TASK *task, uint64_t carry);
