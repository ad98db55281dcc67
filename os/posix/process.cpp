// Processes on Linux: getpid, kill(pid, 0) as the test of life, and the
// name from /proc/PID/comm.
#include "os/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace os {

long process_id() { return long(getpid()); }

bool process_runs(long pid)
{
    // EPERM: it runs, as another user's.
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::string process_name(long pid)
{
    char path[64], name[64] = {};
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = fopen(path, "r");
    if (f) {
        if (fgets(name, sizeof name, f))
            name[strcspn(name, "\n")] = 0;
        fclose(f);
    }
    return name[0] ? name : "?";
}

void exit_now(int code)
{
    _exit(code);
}

} // namespace os
