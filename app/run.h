// The run's network side as the main thread drives it: the server's socket
// or the client's connections are made, the workers started, and their end
// waited for.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/address.h"

struct K_SO_TASK;

// What the server and the client take from the configuration.
struct net_config {
    K_SO_TASK *tasks;      // the 31 tasks; the first cw_connections are used
    net_address addr_local;        // -s as resolved, with source_port; unset without -s
    const net_address *addr_remote; // a client's server addresses, in the order to try
    size_t remote_count;
    const char *source_ip; // text as given, may be empty
    const char *host_ip;
    uint16_t source_port;
    uint16_t host_port;
    int cso_type;
    int cso_protocol;
    bool cb_tls;
};

// Creates, binds and listens (TCP) or hands the bound socket to the single
// UDP task, starts the tasks and waits for their workers. Without -s one
// IPv6 socket serves both families (IPv4 alone where the machine has no
// IPv6). Returns 0 when they have ended, -1 when the server cannot be set
// up. Main thread.
int get_free_server(net_config &net);

// Connects the tasks one after another and starts their workers; each task
// tries the server's addresses in order until one connects, and once one
// has, the tasks after it begin with that address. Returns 0
// after the started workers have ended, -1 when a socket cannot be made or
// bound or no connection could be made, or the errno of a failed connect
// other than refused or aborted. Main thread.
int connect_all(net_config &net);
