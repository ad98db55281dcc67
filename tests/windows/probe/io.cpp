// Overlapped reads and writes on a handle (COM port or pipe), the way the
// bridge's endpoint does them: start the call, and when it goes pending,
// wait for its result with GetOverlappedResult.
#include "probe.h"

DWORD read_once(HANDLE h, void* buf, DWORD size, Async& a, DWORD* n) {
  *n = 0;
  if (ReadFile(h, buf, size, n, &a.ov)) return 0;
  DWORD e = GetLastError();
  if (e != ERROR_IO_PENDING) return e;
  return GetOverlappedResult(h, &a.ov, n, TRUE) ? 0 : GetLastError();
}

DWORD write_all(HANDLE h, const void* data, DWORD size) {
  Async a;
  DWORD n = 0;
  if (WriteFile(h, data, size, &n, &a.ov)) return 0;
  DWORD e = GetLastError();
  if (e != ERROR_IO_PENDING) return e;
  return GetOverlappedResult(h, &a.ov, &n, TRUE) ? 0 : GetLastError();
}
