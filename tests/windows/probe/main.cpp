// A small Windows program that shows, one concern at a time, what the
// bridge's Windows build will rely on: static OpenSSL, a COM port that Wine
// maps to a pseudo-terminal, named pipes, Winsock, locked memory, BCrypt and
// the console. It is a test tool, not part of the bridge.
#include "probe.h"

#include <cstdio>
#include <cstring>

namespace {

struct Command {
  const char* name;
  const char* usage;
  int (*run)(int argc, char** argv);
};

const Command commands[] = {
    {"version", "", cmd_version},
    {"serial", "PORT BAUD BYTES", cmd_serial},
    {"modem", "PORT", cmd_modem},
    {"pipe-server", "NAME BYTES", cmd_pipe_server},
    {"pipe-client", "NAME BYTES", cmd_pipe_client},
    {"tcp", "PORT BYTES", cmd_tcp},
    {"loopback", "", cmd_loopback},
    {"memory", "MEGABYTES", cmd_memory},
    {"ctrl", "", cmd_ctrl},
    {"exit", "CODE", cmd_exit},
    {"output", "", cmd_output},
};

int usage() {
  std::fprintf(stderr, "usage: probe COMMAND [ARGS]\n");
  for (const Command& c : commands) std::fprintf(stderr, "  %s %s\n", c.name, c.usage);
  return 2;
}

}  // namespace

void report(const char* key, const std::string& value) {
  std::printf("%s: %s\n", key, value.c_str());
  std::fflush(stdout);
}

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r')) --n;
  std::string utf8(n * 3, '\0');
  int len = n ? WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, nullptr)
              : 0;
  utf8.resize(len > 0 ? len : 0);
  LocalFree(text);
  return std::to_string(code) + " (" + utf8 + ")";
}

std::string outcome(BOOL ok) { return ok ? "ok" : error_text(GetLastError()); }

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const Command& c : commands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
  }
  return usage();
}
