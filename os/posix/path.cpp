// Paths on POSIX: stat and lstat, access, realpath, unlink.
#include "os/path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

// Answers questions about paths and creates or removes files, with failures as negated errno
// values, except that real_path returns an empty string. publish_file fills a temporary file first
// and then gives it its final name with a hard link, so both names must lie on one file system.
int kind_of(const char *path, bool follow_links, path_kind *kind)
{
    struct stat st;
    if ((follow_links ? stat(path, &st) : lstat(path, &st)) != 0)
        return -errno;
    *kind = S_ISREG(st.st_mode)    ? path_kind::regular
            : S_ISDIR(st.st_mode)  ? path_kind::directory
            : S_ISCHR(st.st_mode)  ? path_kind::character_device
            : S_ISSOCK(st.st_mode) ? path_kind::socket
                                   : path_kind::other;
    return 0;
}

int can_read(const char *path)
{
    // access judges by the real user and group, not the effective ones.
    return access(path, R_OK) == 0 ? 0 : -errno;
}

std::string real_path(const char *path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? resolved : std::string();
}

int remove_file(const char *path)
{
    return unlink(path) == 0 ? 0 : -errno;
}

std::ptrdiff_t read_head(const char *path, char *buffer, std::size_t size)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    ssize_t n = ::read(fd, buffer, size);
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return n < 0 ? -error : std::ptrdiff_t(n);
}

int publish_file(const char *temporary, const char *path, const void *data,
                 std::size_t size)
{
    unlink(temporary); // one left by an earlier run
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -errno;
    int error = 0;
    // A short write sets no errno; cleared here, it is reported as -EIO instead of some leftover
    // error.
    errno = 0;
    // fchmod: the file is readable by all whatever the umask.
    if (::write(fd, data, size) != ssize_t(size) || fchmod(fd, 0644) != 0)
        error = errno ? -errno : -EIO;
    if (::close(fd) != 0 && !error)
        error = -errno;
    // Unlike rename, link fails with EEXIST instead of replacing a file already at path.
    if (!error && link(temporary, path) != 0)
        error = -errno;
    // After a successful link the data lives on under path.
    unlink(temporary);
    return error;
}

} // namespace os
