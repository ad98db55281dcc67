// The table of kinds: what detection asks, what the start line names, who
// opens a silent client's late request, and who hears of the serial line.
// A new kind of session is one file of session/ and one row in the table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/kind.h"

struct K_SO_TASK;

// Every row, in the order detection asks them and the start line names
// them.
const session_kind *const *session_kinds(size_t *count);

// The kinds the start line names as served: each listed kind's name and,
// with a certificate, its TLS form; with TLS only the plain ones are
// refused, and left out. Then what the kinds say at start. Main thread.
std::string served_kinds();
void say_kinds_at_start();

// The late opening of a raw session whose client was silent at first
// (session_kind::late_open), by the first kind that takes it.
bool open_late(K_SO_TASK *task, uint64_t *n);

// Whether a kind that is switched on may want the line watcher.
bool kinds_watch_line();
// Whether the task's session wants the line watcher's news, and the news
// to it, as for the session of generation gen. The line watcher.
bool session_watches_line(K_SO_TASK *task);
void tell_line_change(K_SO_TASK *task, uint32_t gen, const line_change &change);
