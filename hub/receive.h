// The network receive path: what a peer sends goes, unframed by the
// session's kind, to the other serving sessions, to the serial endpoint and,
// when printing, to stderr.
#pragma once
#include <cstdint>

#include "session/end.h"

struct K_SO_TASK;

// Runs until the session ends: the peer closes, a receive fails, its kind
// ends it, or the serial write fails. The first `held` bytes of the receive
// buffer (what the opening of the session read) are taken before the first
// receive. Returns why it ended, for end_session. The task's worker.
end_reason receive_loop(K_SO_TASK *task, uint64_t held = 0);

// Passes one payload on (a receive's bytes, or a piece of a WebSocket
// message as it arrived): forwarded to every other serving session (never
// waiting on them), printed when printing is on, and written whole to the
// serial endpoint, so that it never interleaves with another client's bytes
// there; the pieces of one large message may, at their boundaries, as a
// plain client's receives may. Returns 0, or -errno when the serial write
// failed (the failure has been handled: the bridge stops). The task's
// worker.
int pass_on(K_SO_TASK *task, const uint8_t *data, uint64_t count);
