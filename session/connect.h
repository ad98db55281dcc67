// A client's session: its connection to the server, over TLS with -t.
#pragma once
#include "net/address.h"

struct K_SO_TASK;

// How long one connect may take before the next address is tried (or the
// run ends with the connect's failure).
constexpr int k_connect_timeout_ms = 10000;

// Connects the task's socket to addr, within k_connect_timeout_ms, and,
// with tls, makes its TLS session, which verifies that the server's
// certificate names host (an IP address entry for an address, a DNS name
// entry for a name). Returns 0,
// the -errno of the socket's failure (-EINTR when the bridge stopped
// meanwhile), or -EPROTO when the TLS session failed without a socket error
// (no client context, the handshake refused the server or ran out of
// time). Main thread.
int open_client_session(K_SO_TASK &task, const net_address &addr, const char *host, bool tls);
