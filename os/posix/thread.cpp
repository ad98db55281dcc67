// Threads on POSIX: pthreads with a fixed stack size. pthread_t is an
// integer on Linux and fits the opaque handle.
#include "os/thread.h"

#include <pthread.h>

namespace os {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "pthread_t fits the handle");

int thread_start(thread_handle *handle, void *(*entry)(void *), void *arg,
                 std::size_t stack_size)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread{};
    int rc = pthread_create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return -rc;
    handle->value = std::uintptr_t(thread);
    return 0;
}

void thread_join(thread_handle handle)
{
    pthread_join(pthread_t(handle.value), nullptr);
}

} // namespace os
