// Forwarding: what one client sent goes to every other serving session, by
// each one's kind. Nothing here waits on a session.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// Sends data to every serving session but `from`, when forwarding is on.
// Any session's worker.
void forward(K_SO_TASK *from, const uint8_t *data, uint64_t count);
