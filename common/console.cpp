// Console output: one place that knows where messages and raw traffic go.
#include "common/console.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Written once by the main thread during set-up, read by every thread later.
std::atomic<bool> messages_on_stderr{false};

FILE *console_stream() { return messages_on_stderr.load() ? stderr : stdout; }

void vprint_flush(FILE *f, const char *fmt, va_list ap)
{
    vfprintf(f, fmt, ap);
    fflush(f);
}

// The two lines of a report leave in one locked stream operation, so no
// other thread's line lands between them.
uint32_t report_to(FILE *f, uint32_t code, const char *text, const char *context)
{
    flockfile(f);
    if (context)
        fprintf(f, "%s\n", context);
    fprintf(f, "   ^ERROR: %u, %s\n", code, text);
    fflush(f);
    funlockfile(f);
    return code;
}

} // namespace

void con_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_flush(console_stream(), fmt, ap);
    va_end(ap);
}

void err_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_flush(stderr, fmt, ap);
    va_end(ap);
}

void con_use_stderr()
{
    fflush(stdout);
    messages_on_stderr = true;
}

void raw_write_stderr(const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return; // stderr gone: nothing left to tell anyone
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

uint32_t report_error(uint32_t code, const char *context)
{
    return report_to(console_stream(), code, strerror(static_cast<int>(code)), context);
}

uint32_t report_error_stderr(uint32_t code, const char *context)
{
    return report_to(stderr, code, strerror(static_cast<int>(code)), context);
}

uint32_t report_error_text(uint32_t code, const char *text, const char *context)
{
    return report_to(console_stream(), code, text ? text : "(null)", context);
}
