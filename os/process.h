// Processes by number: this one's, whether another still runs, and its
// name, as a lock file's holder is told to the user.
#pragma once
#include <string>

namespace os {

// This process's id. Any thread.
long process_id();

// Whether the process with that id runs (also when it belongs to another
// user). Any thread.
bool process_runs(long pid);

// The process's name ("minicom"); "?" when it cannot be learnt. Any thread.
std::string process_name(long pid);

// Ends this process at once with code, running no exit handlers and no
// destructors: for a set-up that fails while other threads may already
// wait. Any thread.
[[noreturn]] void exit_now(int code);

} // namespace os
