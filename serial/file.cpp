// The serial endpoint's file layer. A read or write that cannot go on at
// once waits in the platform's poll together with a cancel event, so that
// a session thread can cancel it and a stop can wake it.
#include "serial/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/state.h"
#include "os/serial_port.h"

namespace {

// Reads shorter than this go out without trying to top them up.
constexpr size_t k_top_up_threshold = 1024;

} // namespace

bool is_stdio_name(const char *name)
{
    return strcmp(name, "-") == 0 || strcmp(name, "con") == 0 || strcmp(name, "CON") == 0;
}

k_file_t::~k_file_t()
{
    close();
    release();
    if (ev_cancel_r != os::k_no_file)
        os::close(ev_cancel_r);
    if (ev_cancel_w != os::k_no_file)
        os::close(ev_cancel_w);
}

void k_file_t::set_nonblocking(bool on)
{
    os::file_handle fds[2] = {fd_r, fd_w};
    int *saved[2] = {&saved_flags_r, &saved_flags_w};
    for (int i = 0; i < (fd_w == fd_r ? 1 : 2); ++i) {
        int flags = os::set_nonblocking(fds[i], on);
        if (cb_stdio && flags >= 0 && *saved[i] < 0)
            *saved[i] = flags; // given back at release
    }
}

int k_file_t::open_stdio()
{
    fd_r = os::std_input();
    fd_w = os::std_output();
    cb_stdio = true;
    con_use_stderr(); // stdout now carries data
    return 0;
}

int k_file_t::init_async()
{
    int error = 0;
    for (std::atomic<os::file_handle> *ev : {&ev_cancel_r, &ev_cancel_w}) {
        os::file_handle made = ev->load();
        if (made == os::k_no_file && !error && (error = os::event_open(&made)) == 0)
            *ev = made;
    }
    if (!error)
        return 0;
    report_error(uint32_t(-error), "async_r/w.hEvent = CreateEvent()");
    for (std::atomic<os::file_handle> *ev : {&ev_cancel_r, &ev_cancel_w}) {
        os::file_handle old = ev->exchange(os::k_no_file);
        if (old != os::k_no_file)
            os::close(old);
    }
    last_error = uint32_t(-error);
    return error;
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
        os::file_handle fd = os::k_no_file;
        if (int error = os::open_device(name, &fd)) {
            char context[512];
            snprintf(context, sizeof context, "%s(%s)", os::k_open_device_call, name);
            report_error(uint32_t(-error), context);
            last_error = uint32_t(-error);
            return error;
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

int k_file_t::adopt(os::file_handle fd, bool overlapped)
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

int k_file_t::wait_ready(os::file_handle fd, bool for_write, os::file_handle cancel_fd)
{
    for (;;) {
        if (cb_interrupted)
            return -EINTR;
        int ready = os::wait_ready(fd, for_write, cancel_fd);
        if (ready == -EINTR)
            continue;
        if (ready < 0)
            return ready;
        if (cb_interrupted)
            return -EINTR;
        if (ready == os::k_cancelled) {
            os::event_drain(cancel_fd);
            (cancel_fd == ev_cancel_r ? cb_cancel_r : cb_cancel_w) = false;
            return -ECANCELED;
        }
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
            os::event_drain(ev_cancel_r);
            return -ECANCELED;
        }
        if (!try_first) {
            if (int wait = wait_ready(fd_r, false, ev_cancel_r))
                return wait;
            if (waited)
                *waited = true;
        }
        try_first = false;
        std::ptrdiff_t n = os::read(fd_r, buffer, size);
        if (n > 0) {
            count = size_t(n);
            if (cb_async && count >= k_top_up_threshold)
                read_more(static_cast<uint8_t *>(buffer), size, count);
            return 0;
        }
        if (n == 0)
            return -EPIPE; // the far side closed, or end of file
        if (n != -EAGAIN)
            return int(n);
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
        std::ptrdiff_t n = os::read(fd_r, buffer + count, size - count);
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
        std::ptrdiff_t n = os::write(fd_w, data, size);
        if (n >= 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n != -EAGAIN)
            return int(n);
        waited = true;
        if (int wait = wait_ready(fd_w, true, ev_cancel_w))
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
        os::event_drain(ev_cancel_w); // a cancel aimed at an earlier write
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
    return fd_r != os::k_no_file && os::hung_up(fd_r);
}

void k_file_t::cancel_read()
{
    cb_cancel_r = true; // seen by the next read even when data is waiting
    os::event_signal(ev_cancel_r);
}

void k_file_t::cancel_write()
{
    cb_cancel_w = true;
    os::event_signal(ev_cancel_w);
}

void k_file_t::interrupt()
{
    cb_interrupted = true;
    os::event_signal(ev_cancel_r);
    os::event_signal(ev_cancel_w);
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
    if (fd_r == os::k_no_file)
        return;
    if (cb_stdio) {
        // stdin and stdout may share one open file: undo in reverse order.
        if (saved_flags_w >= 0)
            os::restore_mode(fd_w, saved_flags_w);
        if (saved_flags_r >= 0)
            os::restore_mode(fd_r, saved_flags_r);
    } else {
        os::port_exclusive(fd_r, false); // a tty taken for this bridge alone is let go
        os::close(fd_r);
    }
    fd_r = fd_w = os::k_no_file;
    saved_flags_r = saved_flags_w = -1;
    cb_stdio = cb_async = false;
}
