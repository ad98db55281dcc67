// The network receive path: bytes from a peer go to the serial endpoint, to
// the other serving sessions and, when printing, to stderr.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// Runs until the peer closes, a receive fails or the serial write fails.
// Returns the error that ended it, or 0. The task's worker.
uint32_t receive_loop(K_SO_TASK *task);
