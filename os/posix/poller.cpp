// The poller on Linux: an epoll set that holds the watched sockets and an
// eventfd, whose readiness is a wake-up. The wait for input on one socket
// is a poll() with the socket's low-water mark raised to the count asked
// for.
#include "os/poller.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "os/sockopt.h"

namespace os {

namespace {

// How many events one epoll_wait takes in.
constexpr int k_events = 32;

} // namespace

int poller::open()
{
    int q = epoll_create1(EPOLL_CLOEXEC);
    int w = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    queue = q, waker = w;
    int e = q < 0 || w < 0 ? -errno : 0;
    if (e == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr; // the wake-up
        if (epoll_ctl(q, EPOLL_CTL_ADD, w, &ev) != 0)
            e = -errno;
    }
    if (e != 0)
        close();
    return e;
}

void poller::close()
{
    if (queue >= 0)
        ::close(int(queue));
    if (waker >= 0)
        ::close(int(waker));
    queue = waker = -1;
}

int poller::watch_writable(socket_handle s, void *tag)
{
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = tag;
    return epoll_ctl(int(queue), EPOLL_CTL_ADD, int(s.native()), &ev) == 0 ? 0 : -errno;
}

int poller::forget(socket_handle s)
{
    return epoll_ctl(int(queue), EPOLL_CTL_DEL, int(s.native()), nullptr) == 0 ? 0 : -errno;
}

void poller::wake()
{
    uint64_t one = 1;
    while (write(int(waker), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int poller::wait(void **tags, int max, int timeout_ms)
{
    epoll_event events[k_events];
    int n = epoll_wait(int(queue), events, max < k_events ? max : k_events, timeout_ms);
    if (n < 0)
        return errno == EINTR ? 0 : -errno;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr) {
            tags[count++] = events[i].data.ptr;
            continue;
        }
        uint64_t wakes;
        while (read(int(waker), &wakes, sizeof wakes) < 0 && errno == EINTR) {
        }
    }
    return count;
}

// The low-water mark makes poll wake for the count asked for, not for the
// bytes that already wait; it is put back to one byte after the wait.
int wait_for_bytes(socket_handle s, int bytes, int timeout_ms)
{
    if (int e = set_receive_low_water(s, bytes))
        return e;
    pollfd p{int(s.native()), POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    int e = n < 0 ? -errno : 0;
    set_receive_low_water(s, 1);
    return e ? e : (n > 0 ? 1 : 0);
}

} // namespace os
