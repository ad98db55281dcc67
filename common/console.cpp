// Console output: one place that knows where messages and raw traffic go.
//
// To a terminal, a pipe or a file, messages go as the bridge writes them,
// lines left open and carriage returns included. To the systemd journal
// they go as events: each line whole, ending in a line feed, without
// carriage returns, never merged with another thread's, and prefixed with
// its priority as sd-daemon(3) describes, since the journal shows a line
// with a carriage return as a blob and cannot join pieces of lines.
#include "common/console.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/console.h"
#include "os/error.h"

namespace {

// Written once by the main thread during set-up, read by every thread later.
std::atomic<bool> messages_on_stderr{false};
std::atomic<bool> journal_out{false}; // stdout is the journal's stream
std::atomic<bool> journal_err{false}; // stderr is the journal's stream

FILE *console_stream() { return messages_on_stderr.load() ? stderr : stdout; }

bool is_journal(FILE *f)
{
    return f == stderr ? journal_err.load() : journal_out.load();
}

// ---- the journal's form ----

// sd-daemon(3) priorities.
constexpr const char *k_error = "<3>";
constexpr const char *k_warning = "<4>";
constexpr const char *k_notice = "<5>";

// The text a thread has printed since its last line feed; the lock keeps
// threads' lines apart.
struct open_line {
    std::thread::id owner;
    FILE *stream;
    std::string text;
};
std::mutex journal_lock;
std::vector<open_line> open_lines; // under journal_lock

const char *priority_of(const std::string &line)
{
    if (line.compare(0, 2, "!!") == 0)
        return k_warning;
    if (line.find("^ERROR:") != std::string::npos)
        return k_error;
    return k_notice;
}

// Writes one whole line with its priority. Under journal_lock.
void emit(FILE *f, const std::string &line, const char *priority)
{
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return; // blank lines carry nothing
    fprintf(f, "%s%s\n", priority ? priority : priority_of(line), line.c_str());
}

open_line *line_of(std::thread::id who, FILE *f)
{
    for (open_line &l : open_lines)
        if (l.owner == who && l.stream == f)
            return &l;
    return nullptr;
}

void close_line(open_line *l)
{
    if (l && !l->text.empty()) {
        emit(l->stream, l->text, nullptr);
        l->text.clear();
    }
}

// A piece of a message from the calling thread. A piece that starts a new
// event (a line end first, or a "::" or "!!" prefix) ends the thread's open
// line first; the line ends of other threads never end it. Under
// journal_lock.
void journal_piece(FILE *f, std::string piece)
{
    piece.erase(std::remove(piece.begin(), piece.end(), '\r'), piece.end());
    std::thread::id me = std::this_thread::get_id();
    open_line *mine = line_of(me, f);
    if (!piece.empty() && (piece[0] == '\n' || piece.compare(0, 2, "::") == 0 ||
                           piece.compare(0, 2, "!!") == 0))
        close_line(mine);
    if (!mine) {
        open_lines.push_back({me, f, {}});
        mine = &open_lines.back();
    }
    mine->text += piece;
    size_t end;
    while ((end = mine->text.find('\n')) != std::string::npos) {
        emit(f, mine->text.substr(0, end), nullptr);
        mine->text.erase(0, end + 1);
    }
    fflush(f);
}

void vprint_flush(FILE *f, const char *fmt, va_list ap)
{
    if (!is_journal(f)) {
        vfprintf(f, fmt, ap);
        fflush(f);
        return;
    }
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (n >= int(sizeof small)) {
        text.resize(size_t(n) + 1);
        vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(size_t(n));
    } else if (n > 0) {
        text.assign(small, size_t(n));
    }
    va_end(again);
    std::lock_guard<std::mutex> g(journal_lock);
    journal_piece(f, std::move(text));
}

// The two lines of a report leave in one locked stream operation, so no
// other thread's line lands between them.
uint32_t report_to(FILE *f, uint32_t code, const char *text, const char *context)
{
    if (is_journal(f)) {
        std::lock_guard<std::mutex> g(journal_lock);
        close_line(line_of(std::this_thread::get_id(), f));
        if (context)
            emit(f, std::string(context).erase(0, context[0] == '\n' ? 1 : 0), k_error);
        emit(f, "   ^ERROR: " + std::to_string(code) + ", " + text, k_error);
        fflush(f);
        return code;
    }
    os::lock_stream(f);
    if (context)
        fprintf(f, "%s\n", context);
    fprintf(f, "   ^ERROR: %u, %s\n", code, text);
    fflush(f);
    os::unlock_stream(f);
    return code;
}

// Whether the standard stream is the one that JOURNAL_STREAM names
// ("device:inode").
bool names_journal(const char *stream, os::std_stream which)
{
    unsigned long long dev = 0, ino = 0, file_dev = 0, file_ino = 0;
    return stream && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
           os::stream_file_id(which, &file_dev, &file_ino) == 0 && file_dev == dev &&
           file_ino == ino;
}

// The system's text for an error code; 0 is "Success", as the C library
// says it.
std::string code_text(uint32_t code)
{
    return code == 0 ? "Success" : os::error_text(-static_cast<int>(code));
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

void con_detect_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    journal_out = names_journal(stream, os::std_stream::out);
    journal_err = names_journal(stream, os::std_stream::err);
}

bool con_journal()
{
    return is_journal(console_stream());
}

void con_line_done()
{
    if (!con_journal())
        return;
    std::lock_guard<std::mutex> g(journal_lock);
    close_line(line_of(std::this_thread::get_id(), console_stream()));
    fflush(console_stream());
}

void con_finish()
{
    std::lock_guard<std::mutex> g(journal_lock);
    for (open_line &l : open_lines)
        close_line(&l);
    open_lines.clear();
    fflush(stdout);
    fflush(stderr);
}

void raw_write_stderr(const void *data, size_t n)
{
    os::write_stderr(data, n); // on failure stderr is gone: nothing left to tell anyone
}

uint32_t report_error(uint32_t code, const char *context)
{
    return report_to(console_stream(), code, code_text(code).c_str(), context);
}

uint32_t report_error_stderr(uint32_t code, const char *context)
{
    return report_to(stderr, code, code_text(code).c_str(), context);
}

uint32_t report_error_text(uint32_t code, const char *text, const char *context)
{
    return report_to(console_stream(), code, text ? text : "(null)", context);
}
