// Socket options shared by the server and the client.
#pragma once

// A receive buffer of buffer_size (and a send buffer of it for UDP; TCP
// keeps the kernel's autotuned one), no Nagle delay, fast open when
// listening, address reuse. Returns the OR of the buffer, fast-open and
// reuse results.
int set_socket_options(int so, bool tcp);
// Keep-alive probes after 75 s idle, every 75 s, 4 of them. Returns the OR
// of the four results.
int set_keepalive(int so);
// The receive time-out in milliseconds (0: none).
int set_receive_timeout(int so, int milliseconds);
