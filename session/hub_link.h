// What a session asks of the hub that owns the tasks. The hub (hub/) keeps
// the task array, knows who is forwarded to, runs the serial reader and
// the serial side; a session reaches them only through this interface,
// which the hub gives every task at set-up, so that session/ never looks
// at the hub's own state.
#pragma once
#include <cstdint>

struct K_SO_TASK;

class session_hub {
public:
    // Passes one payload from a session on (a receive's bytes, or a piece
    // of a WebSocket message as it arrived): forwarded to every other
    // serving session when forwarding is on (never waiting on them),
    // printed when printing is on, and written whole to the serial
    // endpoint. Returns 0, or -errno when the serial write failed (the
    // failure has been handled: the bridge stops). The session's worker.
    virtual int pass_on(K_SO_TASK *from, const uint8_t *data, uint64_t count) = 0;

    // Calls visit(task, context) for every serving task but from, in task
    // order. Any session's worker.
    virtual void for_each_serving_other(const K_SO_TASK *from,
                                        void (*visit)(K_SO_TASK &task, void *context),
                                        void *context) = 0;

    // The task's place among the hub's tasks (0 up), or -1 for one that is
    // not the hub's. Any thread.
    virtual int index_of(const K_SO_TASK *task) const = 0;

    // A session started serving: the serial reader, which waits while none
    // does, looks again. The session's worker.
    virtual void wake_reader() = 0;

    // A session stopped serving: the serial reader's pending read is
    // cancelled, so that it counts again who serves. The session's worker.
    virtual void reader_recount() = 0;

protected:
    ~session_hub() = default;
};
