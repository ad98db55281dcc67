// Making the bridge's sockets: one call per step, each reporting its own
// failure under the name of the call it made.
#pragma once
#include <netinet/in.h>

// A socket of the type and protocol with the bridge's options
// (set_socket_options, and keep-alive for a TCP client). Returns it, or -1
// after the report under "socket(AF_INET, cso_type, cso_protocol)".
int make_socket(int type, int protocol);

// Binds so to addr. Returns 0, or -1 after the report under context (the
// socket is then closed).
int bind_socket(int so, const sockaddr_in &addr, const char *context);

// Listens on so with a backlog. Returns 0, or -1 after the report under
// "listen(so, cw_connections)" (the socket is then closed).
int start_listening(int so, int backlog);
