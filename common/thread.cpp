// Threads with a reserved stack, started and joined by the main thread.
#include "common/thread.h"

int thread_record::start(void *(*entry)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_thread_stack_size);
    int rc = pthread_create(&handle, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    cb_created = (rc == 0);
    return rc;
}

void thread_record::join()
{
    if (!cb_created)
        return;
    pthread_join(handle, nullptr);
    cb_created = false;
}
