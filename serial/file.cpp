// The serial endpoint's file layer on Linux. A read or write that cannot go
// on at once waits in poll() together with an eventfd, so that a session
// thread can cancel it and a stop can wake it.
#include "serial/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/console.h"
#include "common/state.h"

namespace {

// Reads shorter than this go out without trying to top them up.
constexpr size_t k_top_up_threshold = 1024;

void signal_eventfd(int fd)
{
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t r;
    do
        r = ::write(fd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
}

void drain_eventfd(int fd)
{
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

} // namespace

bool is_stdio_name(const char *name)
{
    return strcmp(name, "-") == 0 || strcmp(name, "con") == 0 || strcmp(name, "CON") == 0;
}

k_file_t::~k_file_t()
{
    close();
    release();
    if (ev_cancel_r >= 0)
        ::close(ev_cancel_r);
    if (ev_cancel_w >= 0)
        ::close(ev_cancel_w);
}

void k_file_t::set_nonblocking(bool on)
{
    int fds[2] = {fd_r, fd_w};
    int *saved[2] = {&saved_flags_r, &saved_flags_w};
    for (int i = 0; i < (fd_w == fd_r ? 1 : 2); ++i) {
        int flags = fcntl(fds[i], F_GETFL);
        if (flags < 0)
            continue;
        if (cb_stdio && *saved[i] < 0)
            *saved[i] = flags; // given back at release
        fcntl(fds[i], F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }
}

int k_file_t::open_stdio()
{
    fd_r = STDIN_FILENO;
    fd_w = STDOUT_FILENO;
    cb_stdio = true;
    con_use_stderr(); // stdout now carries data
    return 0;
}

int k_file_t::init_async()
{
    if (ev_cancel_r < 0)
        ev_cancel_r = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev_cancel_w < 0)
        ev_cancel_w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev_cancel_r >= 0 && ev_cancel_w >= 0)
        return 0;
    int error = errno;
    report_error(uint32_t(error), "async_r/w.hEvent = CreateEvent()");
    for (std::atomic<int> *fd : {&ev_cancel_r, &ev_cancel_w}) {
        int old = fd->exchange(-1);
        if (old >= 0)
            ::close(old);
    }
    last_error = uint32_t(error);
    return -error;
}

int k_file_t::open(const char *name, bool overlapped)
{
    if (cb_open) {
        last_error = 0xFFFFFFFF;
        return -EALREADY;
    }
    last_error = 0;
    if (is_stdio_name(name)) {
        open_stdio();
    } else {
        int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            int error = errno;
            char context[512];
            snprintf(context, sizeof context, "open(%s)", name);
            report_error(uint32_t(error), context);
            last_error = uint32_t(error);
            return -error;
        }
        fd_r = fd_w = fd;
    }
    // The eventfds also let a stop request wake a blocking test-mode read.
    if (int e = init_async()) {
        release();
        return e;
    }
    if (overlapped)
        set_nonblocking(true);
    else if (!cb_stdio)
        set_nonblocking(false); // test mode reads block
    cb_async = overlapped;
    cb_open = true;
    return 0;
}

int k_file_t::adopt(int fd, bool overlapped)
{
    if (overlapped)
        if (int e = init_async())
            return e;
    fd_r = fd_w = fd;
    cb_async = overlapped;
    set_nonblocking(overlapped);
    last_error = 0;
    cb_open = true;
    return 0;
}

int k_file_t::wait_ready(int fd, short events, int cancel_fd)
{
    for (;;) {
        if (cb_interrupted)
            return -EINTR;
        pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (cb_interrupted)
            return -EINTR;
        if (fds[1].revents & POLLIN) {
            drain_eventfd(cancel_fd);
            (cancel_fd == ev_cancel_r ? cb_cancel_r : cb_cancel_w) = false;
            return -ECANCELED;
        }
        if (fds[0].revents)
            return 0;
    }
}

int k_file_t::read_raw(void *buffer, size_t size, size_t &count, bool *waited)
{
    count = 0;
    if (waited)
        *waited = false;
    // A non-blocking endpoint is read first and waited on only when empty:
    // while data flows, a chunk costs one system call.
    bool try_first = cb_async;
    for (;;) {
        if (!cb_open || cb_interrupted)
            return -EINTR;
        if (cb_cancel_r.exchange(false)) {
            drain_eventfd(ev_cancel_r);
            return -ECANCELED;
        }
        if (!try_first) {
            if (int wait = wait_ready(fd_r, POLLIN, ev_cancel_r))
                return wait;
            if (waited)
                *waited = true;
        }
        try_first = false;
        ssize_t n = ::read(fd_r, buffer, size);
        if (n > 0) {
            count = size_t(n);
            if (cb_async && count >= k_top_up_threshold)
                read_more(static_cast<uint8_t *>(buffer), size, count);
            return 0;
        }
        if (n == 0)
            return -EPIPE; // the far side closed, or end of file
        if (errno != EAGAIN && errno != EINTR)
            return -errno;
    }
}

// Tops the buffer up with what is already waiting, so that a device that
// delivers small pieces (a pty hands out at most a few KiB per read) still
// makes large chunks and few sends. Stops at the first read that brings
// nothing; a failure shows again on the next read. A short first read is
// traffic that waits for an answer: it leaves at once.
void k_file_t::read_more(uint8_t *buffer, size_t size, size_t &count)
{
    while (count < size) {
        ssize_t n = ::read(fd_r, buffer + count, size - count);
        if (n <= 0)
            return;
        count += size_t(n);
    }
}

// A failed read or write: quiet while the bridge stops, otherwise reported
// (unless report is false) and the bridge stopped. Returns error.
int k_file_t::stopped(int error, const char *context, bool report)
{
    if (proc::cb_terminate)
        return error;
    if (report)
        report_error(uint32_t(-error), context);
    failure_close();
    return error;
}

int k_file_t::read(void *buffer, size_t size, size_t &count)
{
    bool waited = false;
    int error = read_raw(buffer, size, count, &waited);
    if (error == 0)
        return 0;
    last_error = uint32_t(-error);
    if (proc::cb_terminate)
        return error == -ECANCELED ? -EINTR : error; // a cancel is a stop now
    if (error == -ECANCELED || error == -EINTR)
        return error; // a session's cancel; or closed by a failure reported elsewhere
    return stopped(error, waited ? "h_pipe.async_wait_r()" : "h_pipe.read()", true);
}

// Writes until all is out, waiting for room when the fd is full. Returns 0
// or -errno (-ECANCELED for a cancel).
int k_file_t::write_all(const uint8_t *data, size_t size, bool &waited)
{
    while (size > 0) {
        ssize_t n = ::write(fd_w, data, size);
        if (n >= 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -errno;
        waited = true;
        if (int wait = wait_ready(fd_w, POLLOUT, ev_cancel_w))
            return wait;
    }
    return 0;
}

int k_file_t::write(const void *data, size_t size)
{
    std::lock_guard<std::mutex> g(write_lock);
    write_error = 0;
    if (!cb_open || cb_interrupted) {
        write_error = EBADF;
        return stopped(-EBADF, "h_pipe.write()", true);
    }
    if (cb_cancel_w.exchange(false))
        drain_eventfd(ev_cancel_w); // a cancel aimed at an earlier write
    bool waited = false;
    int error = write_all(static_cast<const uint8_t *>(data), size, waited);
    if (error == 0)
        return 0;
    write_error = uint32_t(-error);
    return stopped(error, waited ? "h_pipe.async_wait_w()" : "h_pipe.write()",
                   error != -ECANCELED);
}

bool k_file_t::hung_up() const
{
    if (fd_r < 0)
        return false;
    pollfd p{fd_r, 0, 0}; // no events asked for: only the hang-up and errors come
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void k_file_t::cancel_read()
{
    cb_cancel_r = true; // seen by the next read even when data is waiting
    signal_eventfd(ev_cancel_r);
}

void k_file_t::cancel_write()
{
    cb_cancel_w = true;
    signal_eventfd(ev_cancel_w);
}

void k_file_t::interrupt()
{
    cb_interrupted = true;
    signal_eventfd(ev_cancel_r);
    signal_eventfd(ev_cancel_w);
}

int k_file_t::close()
{
    if (!cb_open.exchange(false))
        return -1;
    interrupt();
    return 0;
}

void k_file_t::failure_close()
{
    proc::cb_terminate = true;
    close();
}

void k_file_t::release()
{
    lock_file.release(); // the device is given up: the next program may take it
    if (fd_r < 0)
        return;
    if (cb_stdio) {
        // stdin and stdout may share one open file: undo in reverse order.
        if (saved_flags_w >= 0)
            fcntl(fd_w, F_SETFL, saved_flags_w);
        if (saved_flags_r >= 0)
            fcntl(fd_r, F_SETFL, saved_flags_r);
    } else {
        ioctl(fd_r, TIOCNXCL); // a tty taken for this bridge alone is let go
        ::close(fd_r);
    }
    fd_r = fd_w = -1;
    saved_flags_r = saved_flags_w = -1;
    cb_stdio = cb_async = false;
}
