// The COM port as the bridge drives it: opened overlapped, the read time-outs
// of 1 ms between bytes and 10 ms in total, 8 data bits with DTR and RTS held
// on, reads and writes through one OVERLAPPED record each, and CancelIoEx on a
// pending read. Under Wine the port is a link in the prefix's dosdevices.
#include "probe.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

HANDLE open_port(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  report("open", h == INVALID_HANDLE_VALUE ? error_text(GetLastError()) : "ok");
  return h;
}

// The bridge's settings: read time-outs (1, 0, 10), no write time-out, the
// given baud rate with 8N1, no flow control, DTR and RTS on; then the queues
// are purged and a break is cleared.
void configure(HANDLE h, DWORD baud) {
  COMMTIMEOUTS t{1, 0, 10, 0, 0};
  report("timeouts", outcome(SetCommTimeouts(h, &t)));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  report("get-state", outcome(GetCommState(h, &dcb)));
  dcb.BaudRate = baud;
  dcb.fBinary = 1;
  dcb.fParity = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 1;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fNull = 0;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = 0;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.ErrorChar = 0;
  report("set-state", outcome(SetCommState(h, &dcb)));
  report("purge", outcome(PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)));
  report("clear-break", outcome(ClearCommBreak(h)));
  report("clear-error", outcome(ClearCommError(h, nullptr, nullptr)));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// How reads ended. A read that times out is a success with the bytes it got
// on Windows (STATUS_TIMEOUT is a success code); Wine 8 reports it as a
// failure with 1460 (ERROR_TIMEOUT), with the count still set.
struct ReadCounts {
  std::size_t full = 0, partial = 0, empty = 0, timeout_empty = 0, timeout_data = 0;

  // Counts one read; false for an error that is no time-out.
  bool count(DWORD e, DWORD n, DWORD size) {
    if (e == 0) ++(n == size ? full : n ? partial : empty);
    else if (e == ERROR_TIMEOUT) ++(n ? timeout_data : timeout_empty);
    else return false;
    return true;
  }

  std::string text() const {
    return "full " + std::to_string(full) + " partial " + std::to_string(partial) + " empty " +
           std::to_string(empty) + " timeout-empty " + std::to_string(timeout_empty) +
           " timeout-data " + std::to_string(timeout_data);
  }
};

// Reads until `want` bytes came or 10 s pass without one.
bool receive(HANDLE h, std::size_t want) {
  std::vector<char> got(want);
  std::size_t total = 0;
  ReadCounts counts;
  char buf[4096];
  auto idle_since = std::chrono::steady_clock::now(), first = idle_since;
  while (total < want && seconds_since(idle_since) < 10) {
    DWORD n = 0;
    Async a;
    DWORD e = read_once(h, buf, sizeof buf, a, &n);
    if (!counts.count(e, n, sizeof buf)) {
      report("read", error_text(e));
      return false;
    }
    if (n == 0) continue;
    if (total == 0) first = std::chrono::steady_clock::now();
    n = static_cast<DWORD>(std::min<std::size_t>(n, want - total));
    std::copy(buf, buf + n, got.begin() + total);
    total += n;
    idle_since = std::chrono::steady_clock::now();
  }
  report("received", std::to_string(total));
  report("sha1", sha1_hex(got.data(), total));
  report("reads", counts.text());
  report("seconds", std::to_string(seconds_since(first)));
  return total == want;
}

// An idle line: how 20 reads end, and how long each takes.
void idle_reads(HANDLE h) {
  char buf[64];
  auto start = std::chrono::steady_clock::now();
  ReadCounts counts;
  std::string other;
  for (int i = 0; i < 20; ++i) {
    DWORD n = 0;
    Async a;
    DWORD e = read_once(h, buf, sizeof buf, a, &n);
    if (!counts.count(e, n, sizeof buf)) other = ", else " + error_text(e);
  }
  report("idle-reads", counts.text() + other);
  report("idle-read-ms", std::to_string(seconds_since(start) * 1000 / 20));
}

// A read cancelled with CancelIoEx while it waits, 20 times: by this thread
// right after ReadFile went pending, or, as a session cancels the serial
// reader's read, by another thread 1 ms after the reader started it (a read
// that the time-out ended first counts as timed out). Each must end with 995
// at least once and never with another error.
bool cancel_reads(const char* name, HANDLE h, bool other_thread) {
  int aborted = 0, timed_out = 0, other = 0;
  for (int i = 0; i < 20; ++i) {
    Async a;
    DWORD e = 0;
    auto read = [&] {
      char buf[64];
      DWORD n = 0;
      if (!other_thread) {
        if (ReadFile(h, buf, sizeof buf, &n, &a.ov)) return;
        if ((e = GetLastError()) != ERROR_IO_PENDING) return;
        CancelIoEx(h, &a.ov);
        e = GetOverlappedResult(h, &a.ov, &n, TRUE) ? 0 : GetLastError();
      } else {
        e = read_once(h, buf, sizeof buf, a, &n);
      }
    };
    if (other_thread) {
      std::thread reader(read);
      Sleep(1);
      CancelIoEx(h, &a.ov);
      reader.join();
    } else {
      read();
    }
    if (e == ERROR_OPERATION_ABORTED) ++aborted;
    else if (e == 0 || e == ERROR_TIMEOUT) ++timed_out;
    else { ++other; report("cancel-error", error_text(e)); }
  }
  report(name, "aborted " + std::to_string(aborted) + " timed-out " + std::to_string(timed_out) +
                   " other " + std::to_string(other));
  return aborted > 0 && other == 0;
}

}  // namespace

// serial PORT BAUD BYTES: opens and sets up PORT, writes a greeting, says
// "ready", reads BYTES bytes and reports their SHA-1, then checks cancelling
// and the break calls.
int cmd_serial(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE h = open_port(argv[0]);
  if (h == INVALID_HANDLE_VALUE) return 1;
  configure(h, std::strtoul(argv[1], nullptr, 10));
  static const char greeting[] = "greeting from the COM port\r\n";
  report("write", error_text(write_all(h, greeting, sizeof greeting - 1)));
  report("ready", argv[2]);
  bool ok = receive(h, std::strtoull(argv[2], nullptr, 10));
  idle_reads(h);
  ok = cancel_reads("cancel", h, false) && ok;
  ok = cancel_reads("cancel-from-thread", h, true) && ok;
  report("set-break", outcome(SetCommBreak(h)));
  report("clear-break", outcome(ClearCommBreak(h)));
  CloseHandle(h);
  return ok ? 0 : 1;
}

// modem PORT: what the line watcher and the DTR and RTS controls would call,
// and whether a second opener is refused.
int cmd_modem(int argc, char** argv) {
  if (argc < 1) return 2;
  HANDLE h = open_port(argv[0]);
  if (h == INVALID_HANDLE_VALUE) return 1;
  configure(h, 9600);
  DWORD status = 0;
  report("modem-status", outcome(GetCommModemStatus(h, &status)));
  report("set-dtr", outcome(EscapeCommFunction(h, SETDTR)));
  report("clr-rts", outcome(EscapeCommFunction(h, CLRRTS)));
  report("set-mask", outcome(SetCommMask(h, EV_CTS | EV_DSR | EV_RLSD | EV_RING)));
  Async a;
  DWORD events = 0;
  BOOL waited = WaitCommEvent(h, &events, &a.ov);
  DWORD e = waited ? 0 : GetLastError();
  if (e == ERROR_IO_PENDING) {
    e = WaitForSingleObject(a.ov.hEvent, 500) == WAIT_OBJECT_0 ? 0 : WAIT_TIMEOUT;
    CancelIoEx(h, &a.ov);
  }
  report("wait-event", e ? error_text(e) : "ok");
  HANDLE second = CreateFileA(argv[0], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  report("second-open", second == INVALID_HANDLE_VALUE ? error_text(GetLastError()) : "ok");
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  CloseHandle(h);
  return 0;
}
