// The listening socket (or a UDP server's bound socket), shared by every
// server task. Linux does not wake a thread blocked in accept() when another
// thread closes the fd, so it is shut down to wake the waiters and closed
// only once they have all gone.
#pragma once
#include "os/socket.h"

// Publishes the listening socket. Main thread.
void listen_set(os::socket_handle so);
// The listening socket, or an invalid handle. Any thread.
os::socket_handle listen_socket();
// Whether the socket is still listening (not shut down). Any thread.
bool listen_open();
// Shuts the socket down, which wakes every task blocked in accept or in a
// UDP receive; the fd stays valid until listen_close. Any thread; once.
void listen_shutdown();
// Closes the fd. Main thread, when no other thread can use it.
void listen_close();
