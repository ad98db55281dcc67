// The standard streams on POSIX: descriptors 1 and 2, fstat for their
// identity, flockfile for a stream held by one thread.
#include "os/console.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

int stream_file_id(std_stream which, unsigned long long *device, unsigned long long *inode)
{
    struct stat st;
    if (fstat(which == std_stream::err ? STDERR_FILENO : STDOUT_FILENO, &st) != 0)
        return -errno;
    *device = st.st_dev;
    *inode = st.st_ino;
    return 0;
}

int write_stderr(const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

void lock_stream(FILE *f) { flockfile(f); }

void unlock_stream(FILE *f) { funlockfile(f); }

} // namespace os
