// The hub's side of the sessions: what a session passes on goes to the
// other serving sessions when forwarding, to stderr when printing, and to
// the serial endpoint; the serial reader hears when a session starts or
// stops serving. The tasks are published under a lock, so that a stop that
// comes from a signal while the teardown runs never walks freed tasks.
#include "hub/sessions.h"

#include <mutex>

#include "common/console.h"
#include "common/state.h"
#include "serial/endpoint.h"
#include "session/hub_link.h"
#include "session/task.h"

namespace {

void print_packet(const uint8_t *data, uint64_t count)
{
    if (!proc::cb_print)
        return;
    if (proc::cb_print_once)
        proc::cb_print = false; // the last packet any session prints
    raw_write_stderr(data, count);
}

// The hub's tasks. Set by the main thread under wake_lock before any
// worker starts, and cleared under it after they all ended; read-only
// while they run.
K_SO_TASK *hub_tasks = nullptr;
unsigned hub_count = 0;
bool hub_forwarding = false;

int pass_on(K_SO_TASK *from, const uint8_t *data, uint64_t size)
{
    if (hub_forwarding)
        for (unsigned i = 0; i < hub_count; ++i)
            if (&hub_tasks[i] != from && hub_tasks[i].cb_serving)
                hub_tasks[i].send_data(data, size);
    print_packet(data, size);
    return h_pipe.write(data, size);
}

void for_each_serving_other(const K_SO_TASK *from, void (*visit)(K_SO_TASK &, void *),
                            void *context)
{
    for (unsigned i = 0; i < hub_count; ++i)
        if (&hub_tasks[i] != from && hub_tasks[i].cb_serving)
            visit(hub_tasks[i], context);
}

int index_of(const K_SO_TASK *task)
{
    if (!hub_tasks || task < hub_tasks || task >= hub_tasks + hub_count)
        return -1;
    return int(task - hub_tasks);
}

void wake_reader()
{
    if (proc::ev_connected.exists())
        proc::ev_connected.set();
}

void reader_recount() { h_pipe.cancel_read(); }

const session_hub the_hub = {
    .pass_on = pass_on,
    .for_each_serving_other = for_each_serving_other,
    .index_of = index_of,
    .wake_reader = wake_reader,
    .reader_recount = reader_recount,
};
// Guards the hub's tasks against a stop that comes from a signal while the
// set-up or the teardown changes them.
std::mutex wake_lock;

} // namespace

void hub_take_tasks(K_SO_TASK *tasks, unsigned count, bool forward)
{
    for (unsigned i = 0; i < count; ++i)
        tasks[i].hub = &the_hub;
    std::lock_guard<std::mutex> g(wake_lock);
    hub_tasks = tasks;
    hub_count = count;
    hub_forwarding = forward;
}

void hub_release_tasks()
{
    std::lock_guard<std::mutex> g(wake_lock);
    hub_tasks = nullptr;
    hub_count = 0;
}

void hub_wake_sessions()
{
    std::lock_guard<std::mutex> g(wake_lock);
    for (unsigned i = 0; i < hub_count; ++i)
        hub_tasks[i].tls.wake();
}
