// Threads of the platform: started with a stack of a size the caller picks
// and joined by the thread that started them. The handle is an opaque
// number, so that callers never see the system's thread type.
#pragma once
#include <cstddef>
#include <cstdint>

namespace os {

// A started thread; value is meaningful only between start and join.
struct thread_handle {
    std::uintptr_t value = 0;
};

// Starts entry(arg) on a new thread whose stack is stack_size bytes.
// Returns 0 with *handle set, or a negative error code (pthread_create's).
// Any thread; the same thread joins it.
int thread_start(thread_handle *handle, void *(*entry)(void *), void *arg,
                 std::size_t stack_size);

// Waits until the thread has ended and frees its handle. The thread that
// started it.
void thread_join(thread_handle handle);

} // namespace os
