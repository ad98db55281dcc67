// K_SOCKET: the top object of a run. Its construction is the set-up (command
// line, serial endpoint, test loop or buffer block, threads); its destruction
// ends every thread and releases everything in a fixed order.
#pragma once
#include <cstddef>

#include "app/config.h"
#include "net/resolve.h"
#include "session/task.h"
#include "ram/ram.h"
#include "ram/region.h"

struct K_SOCKET : k_config {
    k_ram_t ram;
    k_region_t queues; // the sessions' output queues
    K_SO_TASK tasks[k_max_tasks];
    k_tls_t *channels[k_max_tasks] = {}; // the flusher's view of the tasks
    bool cb_run = false;     // the command line was accepted
    bool cb_refused = false; // the command line named an address that is none
    int exit_code = 0;       // the run's: k_exit_failed when it could not start or failed
    bool cb_setup_failed = false; // the TLS set-up asked for cannot be made
    net_address addr_local{};                // -s as resolved; unset without it
    net_address addr_remote[k_max_resolved]; // the client's server, every address
    size_t remote_count = 0;

    K_SOCKET(int argc, char **argv);
    ~K_SOCKET();

    // Runs the server or the client until their sessions have ended.
    // Main thread, after a set-up that opened the endpoint outside test mode.
    void run_network();

private:
    bool resolve_addresses();
    bool tls_rules_hold();
    bool keep_family(int family);
    void open_endpoint();
    void say_endpoint();
    void test_loop();
    void obtain_block();
    void obtain_queues();
    void publish();
    void attach_line();
    void prepare_tasks();
    void start_reader();
    void end_threads();
};
