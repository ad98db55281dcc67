// Sending to sessions: one buffer to one session by its kind (a UDP
// datagram to the last peer, a WebSocket message, or the bytes through the
// session's channel, plain or TLS), and the forwarding of what one client
// sent to every other serving session. Nothing here waits on a session.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// Sends data to every serving session but `from`, when forwarding is on.
// Any session's worker.
void forward(K_SO_TASK *from, const uint8_t *data, uint64_t count);
