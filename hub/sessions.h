// The hub's tasks: the array of session tasks, whether what one client
// sends is forwarded to the others, and the interface each task's session
// reaches the hub through (session/hub_link.h).
#pragma once
#include <cstdint>

struct K_SO_TASK;

// Takes the count tasks for the run: each is given the hub's interface,
// forwarding is on or off, and stop_bridge wakes their sessions from now
// on. Main thread, at set-up, before any worker starts.
void hub_take_tasks(K_SO_TASK *tasks, unsigned count, bool forward);

// Lets the tasks go, once every worker has ended: stop_bridge no longer
// walks them. Main thread, at teardown.
void hub_release_tasks();

// Wakes the receive of every task's session (each worker then ends its
// session in order). Any thread; safe while the tasks are let go.
void hub_wake_sessions();
