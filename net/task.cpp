// Session tasks: construction, the worker's frame around the server and
// client loops, and destruction.
#include "net/task.h"

#include "common/console.h"
#include "common/state.h"
#include "net/client.h"
#include "net/server.h"

K_SO_TASK::K_SO_TASK()
{
    task_id = proc::task_count.fetch_add(1);
    tls.task_id = task_id;
}

void *bootstrap_rw(void *arg)
{
    K_SO_TASK *task = static_cast<K_SO_TASK *>(arg);
    if (task->ev_start.exists() && task->ev_start.wait() && task->ev_start.exists()) {
        if (proc::cb_listen)
            server_loop(task);
        else
            client_loop(task);
    }
    task->cb_active = false;
    if (task->cb_udp_task)
        task->tls.so = -1; // the bound socket belongs to the listener
    else
        task->tls.close_socket();
    return nullptr;
}

int K_SO_TASK::start_worker()
{
    return thread_rw.start(bootstrap_rw, this);
}

void K_SO_TASK::end_worker()
{
    if (!thread_rw.created())
        return;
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
    pRAM = pRAM_send = nullptr;
    if (tls.so.load() >= 0)
        con_printf("\n!! server %02u  so %i %i\n", task_id, tls.so_copy, tls.so.load());
    tls.cb_abort_close = true;
    tls.close_socket();
    ev_start.close();
    ws.cb_connected = false;
}
