// The outgoing client: cw_connections connections to one server, each served
// by its task's worker until the first of them ends the bridge.
#pragma once
#include "net/net_config.h"

// Connects the tasks one after another and starts their workers. Returns 0
// after the started workers have ended, -1 when a socket cannot be made or
// bound, or the errno of a failed connect other than refused or aborted.
// Main thread.
int connect_all(net_config &net);

// Serves the task's one connection. 0, or -1 when released without one.
int client_loop(K_SO_TASK *task);
