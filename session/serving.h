// A session that serves: what its opening calls once the kind is known
// (the kind line, the mark that lets the serial reader send to it), and its
// receives, which the receive path calls.
#pragma once
#include <cstdint>

struct K_SO_TASK;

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
