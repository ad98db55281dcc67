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
