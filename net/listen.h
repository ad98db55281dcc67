// The listening socket (or a UDP server's bound socket), shared by every
// server task, and the stop request that ends the whole bridge.
#pragma once
#include <atomic>

// Publishes the listening socket. Main thread.
void listen_set(int so);
// The listening socket, or -1. Any thread.
int listen_socket();
// Whether the socket is still listening (not shut down). Any thread.
bool listen_open();
// Shuts the socket down, which wakes every task blocked in accept or in a
// UDP receive; the fd stays valid until listen_close. Any thread; once.
void listen_shutdown();
// Closes the fd. Main thread, when no other thread can use it.
void listen_close();

// Stops the bridge from any thread: sets cb_terminate, shuts the listening
// socket and every session socket down (which frees a reader blocked in a
// send) and wakes the serial reader.
void stop_bridge();

struct K_SO_TASK;
// The tasks whose sessions stop_bridge ends; null before the set-up has
// published them and once the teardown has begun. Main thread.
void stop_bridge_sessions(K_SO_TASK *tasks);

namespace proc {
// The serial reader has ended every session: no session may start now.
extern std::atomic<bool> cb_shutdown;
}
