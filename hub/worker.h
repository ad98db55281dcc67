// The worker thread of a session task.
#pragma once

// The worker's entry (argument: its K_SO_TASK): waits for the start
// signal, then serves sessions as the server's accept loop or as one of the
// client's connections, until the bridge stops.
void *bootstrap_rw(void *task);
