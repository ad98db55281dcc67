// What a session asks of the hub that owns the tasks. The hub (hub/) keeps
// the task array, knows who is forwarded to, runs the serial reader and
// the serial side; a session reaches them only through this interface,
// which the hub gives every task at set-up, so that session/ never looks
// at the hub's own state.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// A table of calls rather than a class with virtual members: a session
// calls through it on every receive, and the table is the same shape as
// the kinds table. The hub is one per run, so the calls take no hub.
struct session_hub {
    // Passes one payload from a session on (a receive's bytes, or a piece
    // of a WebSocket message as it arrived): forwarded to every other
    // serving session when forwarding is on (never waiting on them),
    // printed when printing is on, and written whole to the serial
    // endpoint. Returns 0, or -errno when the serial write failed (the
    // failure has been handled: the bridge stops). The session's worker.
    int (*pass_on)(K_SO_TASK *from, const uint8_t *data, uint64_t count);

    // Calls visit(task, context) for every serving task but from, in task
    // order. Any session's worker.
    void (*for_each_serving_other)(const K_SO_TASK *from,
                                   void (*visit)(K_SO_TASK &task, void *context),
                                   void *context);

    // The task's place among the hub's tasks (0 up), or -1 for one that is
    // not the hub's. Any thread.
    int (*index_of)(const K_SO_TASK *task);

    // A session started serving: the serial reader, which waits while none
    // does, looks again. The session's worker.
    void (*wake_reader)();

    // A session stopped serving: the serial reader's pending read is
    // cancelled, so that it counts again who serves. The session's worker.
    void (*reader_recount)();
};
