// The one way the bridge stops: a signal, the end of the serial side, an
// accept failure that cannot be mended, the first end of a client's run and
// the teardown all come here.
#pragma once

struct K_SO_TASK;

// Stops the bridge from any thread: sets cb_terminate and cb_shutdown,
// shuts the listening socket down and wakes every session's receive (each
// worker then ends its session in order, with its goodbye), ends the serial
// endpoint's pending and later I/O and wakes the serial reader. Idempotent.
void stop_bridge();

// The tasks whose sessions stop_bridge wakes: the set-up publishes them,
// the teardown takes them away once every worker has ended. Main thread.
void stop_bridge_sessions(K_SO_TASK *tasks);
