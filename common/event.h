// The event pair: an auto-reset event with a flag that says it exists.
// Closing it wakes every waiter, which then finds the flag clear.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

class event_pair {
public:
    // Makes the event exist, signalled or not. Main thread, before use.
    void create(bool signalled);
    // Wakes one waiter (or the next one to wait). Any thread.
    void set();
    // Waits until signalled or closed; consumes the signal. Returns false when
    // the event does not exist (or was closed meanwhile). Any thread.
    bool wait();
    // The same, giving up after timeout_ms: true when signalled, false when
    // the time ran out or the event was closed. Any thread.
    bool wait_ms(int timeout_ms);
    // Clears the flag and wakes every waiter. Any thread; idempotent.
    void close();
    bool exists() const { return cb_exists.load(); }

private:
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;            // under m
    std::atomic<bool> cb_exists{false}; // main thread writes, all read
};
