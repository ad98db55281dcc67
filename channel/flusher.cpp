// The flusher thread. It sleeps in epoll until a watched socket becomes
// writable (or, while any queue holds bytes, a tick passes to look for
// stalled ones), then lets every channel send what it has queued.
#include "channel/flusher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/thread.h"
#include "channel/channel.h"
#include "common/clock.h"

namespace {

// How often queues are looked at for a stall while one holds bytes.
constexpr int k_stall_tick_ms = 100;

struct flusher_state {
    thread_record thread;
    int epoll_fd = -1;
    int wake_fd = -1;                    // wakes the thread: a stop, or a first queue
    k_tls_t *const *chans = nullptr;     // set before the thread starts
    unsigned count = 0;
    std::atomic<bool> cb_stop{false};
    std::atomic<unsigned> queued{0};     // channels whose queue holds bytes
    std::mutex change_lock;              // with changed: a queue emptied
    std::condition_variable changed;
};

flusher_state flusher;

void wake_flusher()
{
    uint64_t one = 1;
    while (write(flusher.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void *flusher_main(void *)
{
    epoll_event events[32];
    for (;;) {
        int timeout = flusher.queued.load() > 0 ? k_stall_tick_ms : -1;
        int n = epoll_wait(flusher.epoll_fd, events, 32, timeout);
        if (n < 0 && errno != EINTR)
            return nullptr;
        if (flusher.cb_stop.load())
            return nullptr;
        for (int i = 0; i < n; ++i)
            if (events[i].data.ptr == nullptr) {
                uint64_t count;
                while (read(flusher.wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
        int64_t now = monotonic_ms();
        for (unsigned i = 0; i < flusher.count; ++i)
            flusher.chans[i]->flush(now);
    }
}

void close_fds()
{
    if (flusher.epoll_fd >= 0)
        close(flusher.epoll_fd);
    if (flusher.wake_fd >= 0)
        close(flusher.wake_fd);
    flusher.epoll_fd = flusher.wake_fd = -1;
}

} // namespace

int flusher_start(k_tls_t *const *chans, unsigned n)
{
    flusher.chans = chans;
    flusher.count = n;
    flusher.cb_stop = false;
    flusher.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    flusher.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (flusher.epoll_fd < 0 || flusher.wake_fd < 0) {
        int e = errno;
        close_fds();
        return -e;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(flusher.epoll_fd, EPOLL_CTL_ADD, flusher.wake_fd, &ev) != 0) {
        int e = errno;
        close_fds();
        return -e;
    }
    if (int rc = flusher.thread.start(flusher_main, nullptr)) {
        close_fds();
        return -rc;
    }
    return 0;
}

void flusher_stop()
{
    if (!flusher.thread.created())
        return;
    flusher.cb_stop = true;
    wake_flusher();
    flusher.thread.join();
    close_fds();
    flusher.chans = nullptr;
    flusher.count = 0;
}

void flusher_watch(k_tls_t *chan, int fd)
{
    if (flusher.epoll_fd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = chan;
    epoll_ctl(flusher.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

void flusher_forget(k_tls_t *, int fd)
{
    if (flusher.epoll_fd >= 0 && fd >= 0)
        epoll_ctl(flusher.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void flusher_queue_filled()
{
    // The first queue that holds bytes starts the stall tick.
    if (flusher.queued.fetch_add(1) == 0 && flusher.wake_fd >= 0)
        wake_flusher();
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
