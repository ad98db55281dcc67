// The flusher thread. It sleeps in the poller until a watched socket becomes
// writable (or, while any queue holds bytes, a tick passes to look for
// stalled ones), then lets every channel send what it has queued.
#include "channel/flusher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread.h"
#include "channel/channel.h"
#include "common/clock.h"
#include "os/poller.h"

namespace {

// How often queues are looked at for a stall while one holds bytes.
constexpr int k_stall_tick_ms = 100;

struct flusher_state {
    thread_record thread;
    os::poller poller;                   // watched sockets; woken by a stop, or a first queue
    k_tls_t *const *chans = nullptr;     // set before the thread starts
    unsigned count = 0;
    std::atomic<bool> cb_stop{false};
    std::atomic<unsigned> queued{0};     // channels whose queue holds bytes
    std::mutex change_lock;              // with changed: a queue emptied
    std::condition_variable changed;
};

flusher_state flusher;

// How many writable sockets one wait takes in.
constexpr int k_wait_events = 32;

void *flusher_main(void *)
{
    void *ready[k_wait_events];
    for (;;) {
        int timeout = flusher.queued.load() > 0 ? k_stall_tick_ms : -1;
        int n = flusher.poller.wait(ready, k_wait_events, timeout);
        if (n < 0)
            return nullptr;
        if (flusher.cb_stop.load())
            return nullptr;
        int64_t now = monotonic_ms();
        for (unsigned i = 0; i < flusher.count; ++i)
            flusher.chans[i]->flush(now);
    }
}

} // namespace

int flusher_start(k_tls_t *const *chans, unsigned n)
{
    flusher.chans = chans;
    flusher.count = n;
    flusher.cb_stop = false;
    if (int e = flusher.poller.open())
        return e;
    if (int rc = flusher.thread.start(flusher_main, nullptr)) {
        flusher.poller.close();
        return -rc;
    }
    return 0;
}

void flusher_stop()
{
    if (!flusher.thread.created())
        return;
    flusher.cb_stop = true;
    flusher.poller.wake();
    flusher.thread.join();
    flusher.poller.close();
    flusher.chans = nullptr;
    flusher.count = 0;
}

void flusher_watch(k_tls_t *chan, os::socket_handle so)
{
    if (flusher.poller.is_open())
        flusher.poller.watch_writable(so, chan);
}

void flusher_forget(k_tls_t *, os::socket_handle so)
{
    if (flusher.poller.is_open() && so.valid())
        flusher.poller.forget(so);
}

void flusher_queue_filled()
{
    // The first queue that holds bytes starts the stall tick.
    if (flusher.queued.fetch_add(1) == 0 && flusher.poller.is_open())
        flusher.poller.wake();
}

void flusher_queue_emptied()
{
    {
        std::lock_guard<std::mutex> g(flusher.change_lock);
        flusher.queued.fetch_sub(1);
    }
    flusher.changed.notify_all();
}

unsigned flusher_queued_sessions()
{
    return flusher.queued.load();
}

void flusher_wait_room(unsigned serving, int timeout_ms)
{
    std::unique_lock<std::mutex> g(flusher.change_lock);
    flusher.changed.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [serving] { return flusher.queued.load() < serving; });
}
