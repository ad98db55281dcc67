// The listening server: its socket, and the accept loop every server task
// runs with protocol detection.
#pragma once
#include "net/net_config.h"

// Creates, binds and listens (TCP) or hands the bound socket to the single
// UDP task, starts the tasks and waits for their workers. Returns 0 when
// they have ended, -1 when the server cannot be set up. Main thread.
int get_free_server(net_config &net);

// The accept loop of one task: 0 when the bridge stops, -1 after a failed
// accept. The task's worker.
int server_loop(K_SO_TASK *task);
