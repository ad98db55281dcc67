// The console side: a control handler that a Ctrl+C, a Ctrl+Break or a
// closed window reaches, exit codes, and how text written to standard output
// and error reaches a pipe.
#include "probe.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> ctrl_type{-1};  // written by the handler's thread, read by main
HANDLE ctrl_event = nullptr;

BOOL WINAPI on_ctrl(DWORD type) {
  ctrl_type = static_cast<long>(type);
  SetEvent(ctrl_event);
  return TRUE;  // handled: the process is not ended by the default handler
}

}  // namespace

// ctrl: installs the handler, says "ready" with the Windows process id, and
// waits up to 20 s for an event; exits 3 when one came.
int cmd_ctrl(int, char**) {
  ctrl_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report("handler", outcome(SetConsoleCtrlHandler(on_ctrl, TRUE)));
  report("console-window", GetConsoleWindow() ? "yes" : "no");
  report("ready", std::to_string(GetCurrentProcessId()));
  if (WaitForSingleObject(ctrl_event, 20000) != WAIT_OBJECT_0) {
    report("ctrl", "none");
    return 1;
  }
  report("ctrl", std::to_string(ctrl_type.load()));
  return 3;
}

// exit CODE: ends the process with that code (ExitProcess takes 32 bits).
int cmd_exit(int argc, char** argv) {
  if (argc < 1) return 2;
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(std::strtoul(argv[0], nullptr, 0)));
}

// output: text-mode and binary-mode lines, UTF-8 bytes through WriteFile,
// WriteConsoleW on a handle that is no console, the console code page, and a
// last line left in the C library's buffer for 1.5 s before the exit.
int cmd_output(int, char**) {
  std::printf("text mode line\n");
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  std::printf("binary mode line\n");
  std::fflush(stdout);
  static const char utf8[] = "utf8: gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93\n";
  DWORD n = 0;
  BOOL wrote = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8, sizeof utf8 - 1, &n, nullptr);
  std::fprintf(stderr, "stderr line\n");
  std::fprintf(stderr, "writefile: %s\n", outcome(wrote).c_str());
  BOOL console = WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), L"x\n", 2, &n, nullptr);
  std::fprintf(stderr, "writeconsole: %s\n", outcome(console).c_str());
  BOOL cp = SetConsoleOutputCP(CP_UTF8);
  std::fprintf(stderr, "codepage: %s, now %u\n", outcome(cp).c_str(), GetConsoleOutputCP());
  std::printf("buffered line\n");
  Sleep(1500);
  return 0;
}
