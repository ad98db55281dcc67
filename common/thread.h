// The thread record: a joinable thread with a reserved stack of a fixed size.
#pragma once
#include <cstddef>
#include <pthread.h>

// Stack reserved for every thread of the bridge. Linux only reserves it; the
// size must hold an OpenSSL handshake, which 64 KiB does not.
constexpr size_t k_thread_stack_size = 256 * 1024;

class thread_record {
public:
    // Starts entry(arg). Returns 0 or the pthread error code. Main thread.
    int start(void *(*entry)(void *), void *arg);
    // Waits for the thread and forgets it; does nothing when none runs.
    // Main thread only.
    void join();
    bool created() const { return cb_created; }

private:
    pthread_t handle{};
    bool cb_created = false; // main thread only
};
