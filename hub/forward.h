// Forwarding: what one client sent goes to every other serving session, by
// each one's kind; and a kind's notice goes to every other session of that
// kind. Nothing here waits on a session.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// Sends data to every serving session but `from`, when forwarding is on.
// Any session's worker.
void forward(K_SO_TASK *from, const uint8_t *data, uint64_t count);

// Tells every other serving session of from's kind a notice of that kind
// (a setting of the serial device changed), whether forwarding is on or
// not. Any session's worker.
void tell_others(K_SO_TASK *from, const uint8_t *notice, uint64_t size);
