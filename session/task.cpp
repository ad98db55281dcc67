// Session tasks: construction, their worker's start and end, and
// destruction.
#include "session/task.h"

#include "common/console.h"
#include "common/state.h"

// Numbers a task from the shared count, runs its worker on the task itself, and joins that worker
// before the buffers and socket go.
K_SO_TASK::K_SO_TASK()
{
    task_id = proc::task_count.fetch_add(1);
    tls.task_id = task_id;
}

const char *K_SO_TASK::kind_name() const
{
    const session_kind *k = kind.load();
    return tls.ssl.load() ? k->tls_name : k->name;
}

int K_SO_TASK::start_worker(void *(*entry)(void *))
{
    return thread_rw.start(entry, this);
}

void K_SO_TASK::end_worker()
{
    if (!thread_rw.created())
        return;
    // Cleared before the wake-ups, so a worker roused by them finds it false; joining first could
    // wait forever on a blocked receive.
    cb_active = false;
    tls.shutdown_socket();
    ev_start.close();
    thread_rw.join();
}

K_SO_TASK::~K_SO_TASK()
{
    proc::task_count.fetch_sub(1);
    cb_serving = false;
    end_worker();
    // Only the pointers are dropped here; nothing is freed.
    pRAM = pRAM_send = nullptr;
    if (tls.so.load().valid())
        con_printf("\n!! server %02u  so %i %i\n", task_id, tls.so_copy, tls.so.load().number());
    tls.cb_abort_close = true;
    tls.close_socket();
    ev_start.close();
}
