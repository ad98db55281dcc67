// What the server and the client take from the configuration.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct K_SO_TASK;

struct net_config {
    K_SO_TASK *tasks;      // the 31 tasks; the first cw_connections are used
    sockaddr_in addr_local;
    sockaddr_in addr_remote;
    const char *source_ip; // text as given, may be empty
    const char *host_ip;
    uint16_t source_port;
    uint16_t host_port;
    int cso_type;
    int cso_protocol;
    bool cb_tls;
};
