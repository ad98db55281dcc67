// The named pipe on POSIX: a Unix-domain stream socket. Creating one never
// destroys a file that is not a stale socket, and the lock on the name is
// an flock on "<path>.lock".
#include "os/pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace os {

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

// Removes path only when it is still the file this bridge made.
void unlink_if_same(const std::string &path, std::uint64_t device, std::uint64_t inode)
{
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode)
        unlink(path.c_str());
}

// Binds listener to path with no permission for others from the first
// moment. 0 or -errno.
int bind_owner_only(int listener, const std::string &path)
{
    sockaddr_un addr;
    fill_address(path, addr);
    mode_t old_mask = umask(0077);
    int r = bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int error = r == 0 ? 0 : -errno;
    umask(old_mask);
    return error;
}

} // namespace

bool pipe_path_fits(const std::string &path)
{
    sockaddr_un addr;
    return fill_address(path, addr);
}

int pipe_connect(const std::string &path, file_handle *out)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (int error = connect_to(fd, path)) {
        ::close(fd);
        return error;
    }
    *out = fd;
    return 0;
}

// Only a socket of another program is probed with a connect: a bridge
// holds the lock while it waits for its client.
int pipe_clear_stale(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -errno;
    if (!S_ISSOCK(st.st_mode))
        return -EEXIST;
    file_handle probe = k_no_file;
    int error = pipe_connect(path, &probe);
    if (error == 0) {
        ::close(int(probe));
        return -EADDRINUSE;
    }
    if (error != -ECONNREFUSED)
        return error;
    return unlink(path.c_str()) == 0 ? 0 : -errno;
}

int pipe_lock_name(const std::string &lock_path, file_handle *out)
{
    for (;;) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -errno;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno == EWOULDBLOCK ? EADDRINUSE : errno;
            ::close(fd);
            return -error;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(lock_path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            *out = fd;
            return 0;
        }
        ::close(fd); // its owner removed it as we opened it: try the new one
    }
}

int pipe_listen(const std::string &path, pipe_listener *out)
{
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -errno;
    int error = bind_owner_only(listener, path);
    struct stat made;
    if (error == 0 && lstat(path.c_str(), &made) == 0) {
        chmod(path.c_str(), 0600); // a socket needs no execute bit
        if (listen(listener, 1) == 0) {
            *out = {listener, std::uint64_t(made.st_dev), std::uint64_t(made.st_ino)};
            return 0;
        }
        error = -errno;
        unlink_if_same(path, made.st_dev, made.st_ino);
    } else if (error == 0) {
        error = -errno;
    }
    ::close(listener);
    return error;
}

int pipe_accept(const pipe_listener &listener, file_handle *out)
{
    int fd = accept4(int(listener.h), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -errno;
    *out = fd;
    return 0;
}

void pipe_unlisten(const pipe_listener &listener, const std::string &path)
{
    ::close(int(listener.h));
    unlink_if_same(path, listener.device, listener.inode);
}

} // namespace os
