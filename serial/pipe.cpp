// Named pipes as Unix-domain sockets. Creating one never destroys a file
// that is not a stale socket, and the socket file is removed as soon as the
// one client has connected.
#include "serial/pipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/console.h"

namespace {

bool fill_address(const std::string &path, sockaddr_un &addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// 0 when connected, else the errno of connect.
int connect_to(int fd, const std::string &path)
{
    sockaddr_un addr;
    fill_address(path, addr);
    int r;
    do
        r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// What is at path: 0 when nothing is there or a stale socket that was
// removed; EADDRINUSE when a server accepts on it; EEXIST for anything else.
int clear_stale_socket(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode))
        return EEXIST;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno;
    int error = connect_to(probe, path);
    close(probe);
    if (error == 0)
        return EADDRINUSE;
    if (error != ECONNREFUSED)
        return error;
    return unlink(path.c_str()) == 0 ? 0 : errno;
}

} // namespace

std::string pipe_path(const char *name)
{
    std::string path;
    if (strchr(name, '/')) {
        path = name;
    } else {
        const char *dir = getenv("XDG_RUNTIME_DIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/" + name;
    }
    sockaddr_un addr;
    return fill_address(path, addr) ? path : std::string();
}

int k_pipe_t::connect_existing(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : connect_to(fd, path);
    if (error != 0) {
        if (fd >= 0)
            ::close(fd);
        char context[512];
        snprintf(context, sizeof context, "open(%s)", path.c_str());
        report_error(uint32_t(error), context);
        last_error = uint32_t(error);
        return error;
    }
    adopt(fd, true);
    return 0;
}

// Waits for one client on listener; a stop request wakes the wait.
int k_pipe_t::accept_one(int listener)
{
    for (;;) {
        int wait = wait_ready(listener, POLLIN, ev_cancel_r);
        if (wait == ECANCELED)
            continue;
        if (wait != 0)
            return -wait;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            return -errno;
    }
}

int k_pipe_t::create_and_wait(const std::string &path)
{
    int error = clear_stale_socket(path);
    if (error != 0)
        return error;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return errno;
    sockaddr_un addr;
    fill_address(path, addr);
    mode_t old_mask = umask(0077); // owner-only from the moment it exists
    int r = bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old_mask);
    if (r == 0)
        chmod(path.c_str(), 0600); // a socket needs no execute bit
    if (r != 0 || listen(listener, 1) != 0) {
        error = errno;
        if (r == 0)
            unlink(path.c_str());
        ::close(listener);
        return error;
    }
    int fd = accept_one(listener);
    ::close(listener);
    unlink(path.c_str());
    if (fd < 0)
        return -fd;
    adopt(fd, true);
    return 0;
}

int k_pipe_t::create(const char *name, bool open_existing)
{
    if (cb_open) {
        last_error = 0xFFFFFFFF;
        return -1;
    }
    last_error = 0;
    if (direction == 0)
        direction = 3;
    if (direction > 3)
        return -1;
    std::string path = pipe_path(name);
    if (path.empty()) {
        last_error = ENAMETOOLONG;
        if (open_existing) {
            char context[512];
            snprintf(context, sizeof context, "open(%.480s)", name);
            report_error(ENAMETOOLONG, context);
        }
        return ENAMETOOLONG;
    }
    if (open_existing)
        return connect_existing(path);
    int error = create_and_wait(path);
    last_error = uint32_t(error);
    return error;
}
