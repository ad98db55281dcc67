// Open files on POSIX: descriptors, fcntl for the non-blocking mode, an
// eventfd as the cancel event and poll() to wait on both.
#include "os/file.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace os {

// Turns descriptor calls into the layer's convention of a count, flags or 0 on success and a
// negated errno on failure. A device opens non-blocking, so its user sleeps in wait_ready, which
// watches the handle and a cancel event together, and then reads or writes. event_signal leaves
// that event readable, so wait_ready keeps returning k_cancelled until event_drain empties it.
file_handle std_input() { return STDIN_FILENO; }

file_handle std_output() { return STDOUT_FILENO; }

const char k_open_device_call[] = "open";

int open_device(const char *name, file_handle *out)
{
    // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal, and
    // O_NONBLOCK keeps the open from waiting for a carrier on a serial line.
    int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    *out = fd;
    return 0;
}

void close(file_handle h) { ::close(int(h)); }

int set_nonblocking(file_handle h, bool on)
{
    int flags = fcntl(int(h), F_GETFL);
    if (flags < 0)
        return -errno;
    fcntl(int(h), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    // The flags from before the change, as restore_mode expects them.
    return flags;
}

void restore_mode(file_handle h, int mode) { fcntl(int(h), F_SETFL, mode); }

std::ptrdiff_t read(file_handle h, void *buffer, std::size_t size)
{
    for (;;) {
        ssize_t n = ::read(int(h), buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

std::ptrdiff_t write(file_handle h, const void *data, std::size_t size)
{
    for (;;) {
        ssize_t n = ::write(int(h), data, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

int event_open(file_handle *out)
{
    // Non-blocking, so event_drain on an event nobody signalled returns at once.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return -errno;
    *out = fd;
    return 0;
}

void event_signal(file_handle event)
{
    if (event < 0)
        return;
    uint64_t one = 1;
    write(event, &one, sizeof one);
}

void event_drain(file_handle event)
{
    uint64_t value;
    read(event, &value, sizeof value);
}

int wait_ready(file_handle h, bool for_write, file_handle cancel)
{
    pollfd fds[2] = {{int(h), short(for_write ? POLLOUT : POLLIN), 0},
                     {int(cancel), POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0)
            return -errno;
        // Checked first, so a cancel wins when both are ready.
        if (fds[1].revents & POLLIN)
            return k_cancelled;
        // A hang-up or error counts as ready too.
        if (fds[0].revents)
            return k_ready;
    }
}

bool hung_up(file_handle h)
{
    if (h < 0)
        return false;
    pollfd p{int(h), 0, 0}; // no events asked for: only the hang-up and errors come
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

} // namespace os
