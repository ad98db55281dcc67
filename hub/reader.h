// The serial reader: the one thread that reads the serial endpoint and hands
// every chunk to all serving sessions.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// The reader's entry (argument: the tasks array). When its loop ends it
// stops the bridge: the listening socket and every session are shut down.
void *bootstrap_p(void *tasks);

// Reads and fans out until the endpoint stops. Returns the -errno that
// stopped it.
int pipe_loop(K_SO_TASK *tasks);
