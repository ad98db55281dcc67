// UUCP lock files on Linux. Ours is written under a temporary name and
// linked into place, so that two programs that start at once never both
// believe they hold the device: link() fails for the second one.
#include "serial/lock_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "os/error.h"
#include "os/path.h"
#include "os/process.h"

namespace {

// The largest process id Linux gives (PID_MAX_LIMIT on 64-bit systems).
constexpr long k_pid_max = 4 * 1024 * 1024;

// The process id the file at path holds: 0 when it holds none, -errno when
// it cannot be read (-ENOENT: there is no such file).
long read_lock_file(const std::string &path)
{
    char text[64];
    std::ptrdiff_t n = os::read_head(path.c_str(), text, sizeof text);
    return n < 0 ? long(n) : lock_file_pid(text, size_t(n));
}

// Writes our lock file under a temporary name in dir and links it to path.
// 0, or -errno (-EEXIST: another program's file came first).
int write_lock_file(const std::string &path, const char *dir)
{
    std::string temporary = std::string(dir) + "/LTMP." + std::to_string(os::process_id());
    std::string text = lock_file_text(os::process_id());
    return os::publish_file(temporary.c_str(), path.c_str(), text.data(), text.size());
}

// The holder's pid, or what was wrong with the file: 0 it names none,
// -errno it cannot be read.
int say_in_use(const char *device, const std::string &path, long pid)
{
    if (pid > 0)
        con_printf("!! open(%s)  the device is in use: another program holds its lock file %s "
                   "(pid %ld, %s)\n",
                   device, path.c_str(), pid, os::process_name(pid).c_str());
    else if (pid == 0)
        con_printf("!! open(%s)  the device is in use: its lock file %s names no process "
                   "(remove it when no program has the device)\n",
                   device, path.c_str());
    else
        con_printf("!! open(%s)  the device is in use: its lock file %s cannot be read (%s)\n",
                   device, path.c_str(), os::error_text(int(pid)).c_str());
    return -EBUSY;
}

void say_not_written(const char *device, const std::string &path, int error)
{
    con_printf("!! open(%s)  lock file %s not written (%s): other serial programs cannot see "
               "that the device is in use\n",
               device, path.c_str(), os::error_text(error).c_str());
}

} // namespace

std::string lock_file_path(const char *device, const char *dir)
{
    std::string resolved = os::real_path(device);
    const char *path = resolved.empty() ? device : resolved.c_str();
    const char *slash = strrchr(path, '/');
    return std::string(dir) + "/LCK.." + (slash ? slash + 1 : path);
}

std::string lock_file_text(long pid)
{
    char text[32];
    snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

long lock_file_pid(const char *text, size_t n)
{
    size_t i = 0;
    while (i < n && text[i] == ' ')
        ++i;
    long pid = 0;
    size_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9' && digits < 10; ++i, ++digits)
        pid = pid * 10 + (text[i] - '0');
    while (i < n && (text[i] == ' ' || text[i] == '\n'))
        ++i;
    if (digits > 0 && i == n && pid > 0 && pid <= k_pid_max)
        return pid;
    if (n == 4) { // the binary form: a native int
        int32_t binary = 0;
        memcpy(&binary, text, sizeof binary);
        return binary > 0 && binary <= k_pid_max ? long(binary) : 0;
    }
    return 0;
}

int uucp_lock::take(const char *device, const char *dir)
{
    release();
    std::string path = lock_file_path(device, dir);
    for (int attempt = 0; attempt < 2; ++attempt) {
        long pid = read_lock_file(path);
        bool none = pid == -ENOENT;
        if (!none && (pid <= 0 || (pid != os::process_id() && os::process_runs(pid))))
            return say_in_use(device, path, pid);
        if (!none) {
            int removed = os::remove_file(path.c_str());
            if (removed != 0 && removed != -ENOENT) {
                say_not_written(device, path, removed);
                return 0;
            }
            con_printf(":: open(%s)  stale lock file %s of pid %ld removed\n", device,
                       path.c_str(), long(pid));
        }
        int error = write_lock_file(path, dir);
        if (error == 0) {
            held = path;
            return 0;
        }
        if (error != -EEXIST) {
            say_not_written(device, path, error);
            return 0;
        }
    }
    return say_in_use(device, path, read_lock_file(path)); // another program came first, twice
}

void uucp_lock::release()
{
    if (held.empty())
        return;
    if (read_lock_file(held) == os::process_id())
        os::remove_file(held.c_str());
    held.clear();
}
