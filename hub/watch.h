// The line watcher: the thread that polls the serial line's modem lines and
// error counts while a Telnet session wants to hear of their changes
// (NOTIFY-MODEMSTATE, NOTIFY-LINESTATE), and tells each such session what
// changed. It sleeps while none wants them, and runs only for a device that
// has modem lines or error counts (a tty; a pseudo-terminal has neither).
#pragma once

struct K_SO_TASK;

// How often the line is polled while a session wants its changes.
constexpr int k_line_poll_ms = 100;

// Starts the watcher over the tasks when remote port control is on and the
// serial line has anything to watch; does nothing otherwise. Returns 0 or
// the pthread error. Main thread, at set-up, after the line was attached.
int line_watch_start(K_SO_TASK *tasks);

// Joins the watcher after the bridge was stopped (stop_bridge wakes it).
// Main thread, at teardown.
void line_watch_stop();
