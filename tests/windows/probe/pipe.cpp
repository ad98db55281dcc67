// Named pipes between two processes, with the bridge's parameters: the
// server creates \\.\pipe\NAME (duplex, byte mode, overlapped) and waits for
// a client; the client opens it with CreateFileW. Both then send a pattern
// and read the other's at the same time, one OVERLAPPED record per direction.
#include "probe.h"

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::wstring full_name(const char* name) {
  std::wstring w = L"\\\\.\\pipe\\";
  for (const char* p = name; *p; ++p) w += static_cast<wchar_t>(*p);
  return w;
}

// Sends `bytes` pattern bytes from a thread while this one reads as many;
// reports the SHA-1 of what was read.
int exchange(HANDLE h, std::size_t bytes) {
  DWORD write_error = 0;
  std::thread writer([&] {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t k = 0; k < bytes; ++k) out[k] = pattern_byte(k);
    for (std::size_t at = 0; at < bytes && write_error == 0; at += 4096)
      write_error = write_all(h, out.data() + at, static_cast<DWORD>(std::min<std::size_t>(4096, bytes - at)));
  });
  std::vector<std::uint8_t> in(bytes);
  std::size_t total = 0;
  DWORD e = 0;
  Async a;
  while (total < bytes && e == 0) {
    DWORD n = 0;
    e = read_once(h, in.data() + total, static_cast<DWORD>(bytes - total), a, &n);
    total += n;
  }
  writer.join();
  report("write", error_text(write_error));
  report("read", error_text(e));
  report("received", std::to_string(total));
  report("sha1", sha1_hex(in.data(), total));
  return write_error == 0 && e == 0 ? 0 : 1;
}

}  // namespace

// pipe-server NAME BYTES
int cmd_pipe_server(int argc, char** argv) {
  if (argc < 2) return 2;
  HANDLE h = CreateNamedPipeW(full_name(argv[0]).c_str(),
                              FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                              4096, 4096, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    report("create", error_text(GetLastError()));
    return 1;
  }
  report("create", "ok");
  Async a;
  DWORD e = ConnectNamedPipe(h, &a.ov) ? 0 : GetLastError();
  if (e == ERROR_IO_PENDING) {
    DWORD n = 0;
    e = GetOverlappedResult(h, &a.ov, &n, TRUE) ? 0 : GetLastError();
  }
  report("connect", e == ERROR_PIPE_CONNECTED ? "already connected" : error_text(e));
  if (e != 0 && e != ERROR_PIPE_CONNECTED) return 1;
  int rc = exchange(h, std::strtoull(argv[1], nullptr, 10));
  CloseHandle(h);
  return rc;
}

// pipe-client NAME BYTES: opens the pipe with the access and flags that the
// bridge's `-i` uses for a duplex pipe.
int cmd_pipe_client(int argc, char** argv) {
  if (argc < 2) return 2;
  DWORD flags = FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS |
                FILE_ATTRIBUTE_NORMAL;
  HANDLE h = CreateFileW(full_name(argv[0]).c_str(), GENERIC_ALL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  report("open", h == INVALID_HANDLE_VALUE ? error_text(GetLastError()) : "ok");
  if (h == INVALID_HANDLE_VALUE) return 1;
  int rc = exchange(h, std::strtoull(argv[1], nullptr, 10));
  CloseHandle(h);
  return rc;
}
