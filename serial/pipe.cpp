// Named pipes as Unix-domain sockets. Creating one never destroys a file
// that is not a stale socket, and the socket file is removed as soon as the
// one client has connected. While a bridge waits for its client it holds a
// lock on "<path>.lock", which tells the next bridge on that name that the
// socket is live without connecting to it.
#include "serial/pipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

// 0 when connected, else the -errno of connect.
int connect_to(int fd, const std::string &path)
{
    sockaddr_un addr;
    fill_address(path, addr);
    int r;
    do
        r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : -errno;
}

// What is at path, once this bridge holds the name's lock (so no other
// bridge waits on it): 0 when nothing is there or a stale socket that was
// removed; -EADDRINUSE when another program accepts on it; -EEXIST for
// anything that is no socket. Only a socket of another program is probed
// with a connect: a bridge holds the lock while it waits for its client.
int clear_stale_socket(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -errno;
    if (!S_ISSOCK(st.st_mode))
        return -EEXIST;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return -errno;
    int error = connect_to(probe, path);
    close(probe);
    if (error == 0)
        return -EADDRINUSE;
    if (error != -ECONNREFUSED)
        return error;
    return unlink(path.c_str()) == 0 ? 0 : -errno;
}

// Takes the lock on "<path>.lock", made owner-only when missing. Returns
// the locked fd, -EADDRINUSE when another bridge holds it, or -errno. A
// lock file that was removed while we waited for it is taken again.
int lock_name(const std::string &lock_path)
{
    for (;;) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -errno;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno == EWOULDBLOCK ? EADDRINUSE : errno;
            close(fd);
            return -error;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(lock_path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        close(fd); // its owner removed it as we opened it: try the new one
    }
}

// Removes path only when it is still the file this bridge made.
void unlink_if_same(const std::string &path, const struct stat &made)
{
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
        unlink(path.c_str());
}

// The socket file, bound owner-only and listening. Returns the listening
// fd, or -errno (nothing left behind). made receives the file's identity.
int bind_listener(const std::string &path, struct stat &made)
{
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -errno;
    sockaddr_un addr;
    fill_address(path, addr);
    mode_t old_mask = umask(0077); // owner-only from the moment it exists
    int r = bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old_mask);
    int error = r == 0 ? 0 : errno;
    if (r == 0 && lstat(path.c_str(), &made) == 0) {
        chmod(path.c_str(), 0600); // a socket needs no execute bit
        if (listen(listener, 1) == 0)
            return listener;
        error = errno;
        unlink_if_same(path, made);
    } else if (r == 0) {
        error = errno;
    }
    close(listener);
    return -error;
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
    int error = fd < 0 ? -errno : connect_to(fd, path);
    if (error != 0) {
        if (fd >= 0)
            ::close(fd);
        char context[512];
        snprintf(context, sizeof context, "open(%s)", path.c_str());
        report_error(uint32_t(-error), context);
        last_error = uint32_t(-error);
        return error;
    }
    if ((error = adopt(fd, true)) != 0)
        ::close(fd);
    return error;
}

// Waits for one client on listener; a stop request wakes the wait.
int k_pipe_t::accept_one(int listener)
{
    for (;;) {
        int wait = wait_ready(listener, POLLIN, ev_cancel_r);
        if (wait == -ECANCELED)
            continue;
        if (wait != 0)
            return wait;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            return -errno;
    }
}

// Under the name's lock: clears a stale socket, binds, waits for the one
// client, and removes the socket file it made. Returns the client's fd or
// -errno.
int k_pipe_t::serve_once(const std::string &path)
{
    int error = clear_stale_socket(path);
    if (error != 0)
        return error;
    struct stat made {};
    int listener = bind_listener(path, made);
    if (listener < 0)
        return listener;
    int fd = accept_one(listener);
    ::close(listener);
    unlink_if_same(path, made);
    return fd;
}

int k_pipe_t::create_and_wait(const std::string &path)
{
    int error = init_async(); // a stop request must be able to wake the wait
    if (error != 0)
        return error;
    const std::string lock_path = path + ".lock";
    int lock = lock_name(lock_path);
    if (lock < 0)
        return lock;
    int fd = serve_once(path);
    unlink(lock_path.c_str()); // still held: nobody can take it meanwhile
    ::close(lock);
    if (fd < 0)
        return fd;
    return adopt(fd, true); // the eventfds exist already: it cannot fail
}

int k_pipe_t::create(const char *name, bool open_existing)
{
    if (cb_open) {
        last_error = 0xFFFFFFFF;
        return -EALREADY;
    }
    last_error = 0;
    if (direction == 0)
        direction = 3;
    if (direction > 3)
        return -EINVAL;
    std::string path = pipe_path(name);
    if (path.empty()) {
        last_error = ENAMETOOLONG;
        if (open_existing) {
            char context[512];
            snprintf(context, sizeof context, "open(%.480s)", name);
            report_error(ENAMETOOLONG, context);
        }
        return -ENAMETOOLONG;
    }
    if (open_existing)
        return connect_existing(path);
    int error = create_and_wait(path);
    last_error = uint32_t(-error);
    return error;
}
