// Console output of the bridge: progress lines, corrections and error reports
// go to the console stream (stdout, or stderr once stdout carries serial data),
// flushed after every print; raw traffic goes unbuffered to fd 2.
#pragma once
#include <cstddef>
#include <cstdint>

// Formatted print to the console stream, flushed at once (lines left open
// included). Safe from any thread; lines of different threads may interleave.
void con_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Formatted print to stderr, flushed at once.
void err_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// From now on console messages go to stderr: stdout carries serial data.
void con_use_stderr();

// Looks whether stdout or stderr is the systemd journal's stream (systemd
// names it in JOURNAL_STREAM as "device:inode"); from then on messages to
// it leave as whole lines with their priority. Main thread, first thing.
void con_detect_journal();

// Whether messages go to the journal. Any thread.
bool con_journal();

// The calling thread's open line is complete although it has no line end
// yet: the journal gets it now; a terminal keeps it open. Any thread.
void con_line_done();

// Ends the lines still open and flushes both streams. Main thread, last
// thing.
void con_finish();

// Writes n raw bytes to fd 2 with write(2) until all are out (EINTR retried).
void raw_write_stderr(const void *data, size_t n);

// The error report: "context\n" when a context is given, then
// "   ^ERROR: code, text\n". An empty context prints a bare line end.
// Returns the code. report_error prints to the console stream,
// report_error_stderr to stderr.
uint32_t report_error(uint32_t code, const char *context);
uint32_t report_error_stderr(uint32_t code, const char *context);
// The same report for a code that is no errno (an OpenSSL error, say),
// with the text that goes with it. Returns the code.
uint32_t report_error_text(uint32_t code, const char *text, const char *context);
