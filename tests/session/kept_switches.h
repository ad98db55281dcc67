// The command line's switches that the kinds table reads, as a test found
// them: put back when the test ends, whatever it set.
#pragma once
#include <cstdint>

#include "common/state.h"

class kept_switches {
public:
    kept_switches() = default;
    ~kept_switches()
    {
        proc::cb_websocket = websocket;
        proc::cb_page = page;
        proc::cb_rfc2217 = telnet;
        proc::cb_tls_server = certificate;
        proc::cb_tls_only = tls_only;
        proc::buffer_size = buffer_size;
    }
    kept_switches(const kept_switches &) = delete;
    kept_switches &operator=(const kept_switches &) = delete;

private:
    bool websocket = proc::cb_websocket;
    bool page = proc::cb_page;
    bool telnet = proc::cb_rfc2217;
    bool certificate = proc::cb_tls_server;
    bool tls_only = proc::cb_tls_only;
    uint64_t buffer_size = proc::buffer_size;
};
