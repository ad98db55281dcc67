// The bridge's socket options over the platform's (os/sockopt.h): what
// every socket gets, the client's keep-alive, and the time-outs and marks
// that sessions set.
#pragma once
#include "os/socket.h"

// A receive buffer of buffer_size (and a send buffer of it for UDP; TCP
// keeps the kernel's autotuned one), no Nagle delay, fast open when
// listening, address reuse. Returns 0, or the -errno of the first of the
// buffer, fast-open and reuse settings that failed.
int set_socket_options(os::socket_handle so, bool tcp);
// Keep-alive probes after 75 s idle, every 75 s, 4 of them. Returns 0 or
// the first -errno.
int set_keepalive(os::socket_handle so);
// The receive time-out in milliseconds (0: none). Returns 0 or -errno.
int set_receive_timeout(os::socket_handle so, int milliseconds);
// How many bytes written to a TCP socket may wait in the kernel unsent:
// beyond them a send takes no more (it returns EAGAIN or a short count) and
// the socket is not writable. Returns 0 or -errno.
int set_unsent_limit(os::socket_handle so, int bytes);
