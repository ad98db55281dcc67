// The bridge's buffer block on Windows: the large-page size looked up at run
// time, the lock-pages privilege, physical pages (AWE), and heap memory
// locked with VirtualLock inside a raised working set, wiped before release.
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

SIZE_T large_page_size() {
  using Fn = SIZE_T(WINAPI*)();
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k, "GetLargePageMinimum")));
  SIZE_T size = fn ? fn() : 0;
  report("large-page-minimum", fn ? std::to_string(size) : "not found");
  return size ? size : 2 * 1024 * 1024;
}

// Asks for SeLockMemoryPrivilege: AdjustTokenPrivileges succeeds but leaves
// 1300 (not all assigned) when the account does not hold it.
void lock_privilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    report("privilege", "OpenProcessToken " + error_text(GetLastError()));
    return;
  }
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &tp.Privileges[0].Luid)) {
    report("privilege", "LookupPrivilegeValueW " + error_text(GetLastError()));
  } else {
    BOOL ok = AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    report("privilege", ok ? "adjusted, last error " + error_text(GetLastError()) : outcome(ok));
  }
  CloseHandle(token);
}

void physical_pages() {
  ULONG_PTR pages = 1, frame = 0;
  BOOL ok = AllocateUserPhysicalPages(GetCurrentProcess(), &pages, &frame);
  report("physical-pages", outcome(ok));
  if (ok) FreeUserPhysicalPages(GetCurrentProcess(), &pages, &frame);
}

}  // namespace

// memory MEGABYTES: locks a block of that size after raising the working set,
// says "locked" and waits for a line on standard input (the test reads the
// process's VmLck meanwhile), then wipes, unlocks and frees it.
int cmd_memory(int argc, char** argv) {
  if (argc < 1) return 2;
  SIZE_T size = std::strtoull(argv[0], nullptr, 10) * 1024 * 1024;
  SIZE_T large = large_page_size();
  lock_privilege();
  physical_pages();
  SIZE_T ws = size + 8 * large;
  report("working-set", outcome(SetProcessWorkingSetSize(GetCurrentProcess(), ws, ws)));
  void* p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  report("alloc", p ? "ok" : error_text(GetLastError()));
  if (!p) return 1;
  BOOL locked = VirtualLock(p, size);
  std::memset(p, 0xA5, size);
  report("locked", outcome(locked));
  char line[16];
  std::fgets(line, sizeof line, stdin);
  SecureZeroMemory(p, size);
  report("unlock", outcome(VirtualUnlock(p, size)));
  report("free", outcome(VirtualFree(p, 0, MEM_RELEASE)));
  return locked ? 0 : 1;
}
