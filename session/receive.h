// The network receive path of a session: what a peer sends goes, unframed
// by the session's kind, to the hub, which passes it on (session/hub_link.h).
#pragma once
#include <cstdint>

#include "session/end.h"

struct K_SO_TASK;

// Runs until the session ends: the peer closes, a receive fails, its kind
// ends it, or the serial write fails. The first `held` bytes of the receive
// buffer (what the opening of the session read) are taken before the first
// receive. Returns why it ended, for end_session. The task's worker.
end_reason receive_loop(K_SO_TASK *task, uint64_t held = 0);
