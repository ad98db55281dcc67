// The thread record: a joinable thread with a reserved stack of a fixed size.
#pragma once
#include <cstddef>

#include "os/thread.h"

// Stack reserved for every thread of the bridge. Linux only reserves it; the
// size must hold a TLS handshake on the session's worker, which at its
// deepest (an RSA-2048 server) was measured at about 18 KiB (21 KiB with
// the address sanitizer): tests/tls/stack_test.cpp keeps twice the measured
// use within it, and this leaves room for the rest of a session's frames.
constexpr size_t k_thread_stack_size = 64 * 1024;

class thread_record {
public:
    // Starts entry(arg). Returns 0 or the (positive) system error code.
    // Main thread.
    int start(void *(*entry)(void *), void *arg);
    // Waits for the thread and forgets it; does nothing when none runs.
    // Main thread only.
    void join();
    bool created() const { return cb_created; }

private:
    os::thread_handle handle{};
    bool cb_created = false; // main thread only
};
