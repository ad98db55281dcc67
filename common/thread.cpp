// Threads with a reserved stack, started and joined by the main thread.
#include "common/thread.h"

int thread_record::start(void *(*entry)(void *), void *arg)
{
    int rc = os::thread_start(&handle, entry, arg, k_thread_stack_size);
    cb_created = (rc == 0);
    return -rc;
}

void thread_record::join()
{
    if (!cb_created)
        return;
    os::thread_join(handle);
    cb_created = false;
}
