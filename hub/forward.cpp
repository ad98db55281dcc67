// Forwarding between clients.
#include "hub/forward.h"

#include "common/state.h"
#include "session/task.h"

void forward(K_SO_TASK *from, const uint8_t *data, uint64_t count)
{
    K_SO_TASK *tasks = proc::forward_tasks;
    if (!tasks)
        return;
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (&tasks[i] != from && tasks[i].cb_serving)
            tasks[i].send_data(data, count);
}

void tell_others(K_SO_TASK *from, const uint8_t *notice, uint64_t size)
{
    K_SO_TASK *tasks = proc::tasks;
    const session_kind *kind = from->kind.load();
    if (!tasks || !kind->tell)
        return;
    for (unsigned i = 0; i < proc::cw_connections; ++i) {
        K_SO_TASK &t = tasks[i];
        // The generation first, as a send takes it: a session that ends
        // meanwhile is told apart from the next one on the task.
        uint32_t gen = t.tls.generation.load();
        if (&t != from && t.cb_serving && t.kind.load() == kind)
            kind->tell(&t, gen, notice, size);
    }
}
