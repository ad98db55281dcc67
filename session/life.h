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
