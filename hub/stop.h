// The one way the bridge stops: a signal, the end of the serial side, an
// accept failure that cannot be mended, the first end of a client's run and
// the teardown all come here.
#pragma once

// Stops the bridge from any thread: sets cb_terminate and cb_shutdown,
// shuts the listening socket down and wakes every session's receive (each
// worker then ends its session in order, with its goodbye), ends the serial
// endpoint's pending and later I/O and wakes the serial reader. Idempotent.
void stop_bridge();
