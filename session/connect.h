// A client's session: its connection to the server, over TLS with -t.
#pragma once
#include <netinet/in.h>

struct K_SO_TASK;

// Connects the task's socket to addr and, with tls, makes its TLS session,
// which verifies that the server's certificate names host_ip. Returns 0,
// the -errno of the socket's failure (-EINTR when the bridge stopped
// meanwhile), or -EPROTO when the TLS session failed without a socket error
// (no client context, the handshake refused the server or ran out of
// time). Main thread.
int open_client_session(K_SO_TASK &task, const sockaddr_in &addr, const char *host_ip, bool tls);
