// Shared pieces of the Windows probe: the report lines that the test reads,
// the system's text for an error code, and SHA-1 through BCrypt. Every
// command is a function that takes its arguments and returns the exit code.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Prints "key: value" on standard output and flushes it, so a test that
// waits for the line sees it at once even when stdout is a pipe.
void report(const char* key, const std::string& value);

// "N (text)": the code and the system's message for it (FormatMessageW,
// turned into UTF-8, without the trailing line break).
std::string error_text(DWORD code);

// "ok" when `ok` holds, else error_text(GetLastError()).
std::string outcome(BOOL ok);

// The SHA-1 of `size` bytes at `data` as 40 lower-case hex digits, through
// BCrypt's one-shot hash; "bcrypt error N" when BCrypt refuses.
std::string sha1_hex(const void* data, std::size_t size);

// The byte at offset `k` of the pattern that the pipe and socket checks send:
// the test computes the same bytes on Linux.
inline std::uint8_t pattern_byte(std::size_t k) {
  return static_cast<std::uint8_t>(k * 31 + 7);
}

// One OVERLAPPED record with its own auto-reset event.
struct Async {
  OVERLAPPED ov{};
  Async() { ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
  ~Async() { CloseHandle(ov.hEvent); }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
};

// One overlapped read of at most `size` bytes: 0 with the count in *n when
// it completed, at once or after waiting; else the error code (995 when it
// was cancelled).
DWORD read_once(HANDLE h, void* buf, DWORD size, Async& a, DWORD* n);

// Writes `size` bytes through a record of its own and waits for it: 0 or
// the error code.
DWORD write_all(HANDLE h, const void* data, DWORD size);

int cmd_version(int argc, char** argv);
int cmd_serial(int argc, char** argv);
int cmd_modem(int argc, char** argv);
int cmd_pipe_server(int argc, char** argv);
int cmd_pipe_client(int argc, char** argv);
int cmd_tcp(int argc, char** argv);
int cmd_loopback(int argc, char** argv);
int cmd_memory(int argc, char** argv);
int cmd_ctrl(int argc, char** argv);
int cmd_exit(int argc, char** argv);
int cmd_output(int argc, char** argv);
