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
