// Socket options shared by the server and the client.
#pragma once

// A receive buffer of buffer_size (and a send buffer of it for UDP; TCP
// keeps the kernel's autotuned one), no Nagle delay, fast open when
// listening, address reuse. Returns 0, or the -errno of the first of the
// buffer, fast-open and reuse settings that failed.
int set_socket_options(int so, bool tcp);
// Keep-alive probes after 75 s idle, every 75 s, 4 of them. Returns 0 or
// the first -errno.
int set_keepalive(int so);
// The receive time-out in milliseconds (0: none). Returns 0 or -errno.
int set_receive_timeout(int so, int milliseconds);
// The low-water mark of the receive side: a poll for input wakes only once
// this many bytes wait. Returns 0 or -errno.
int set_receive_low_water(int so, int bytes);
// How many bytes written to a TCP socket may wait in the kernel unsent:
// beyond them a send takes no more (it returns EAGAIN or a short count) and
// the socket is not writable. Returns 0 or -errno.
int set_unsent_limit(int so, int bytes);
