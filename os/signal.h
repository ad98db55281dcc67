// Stop requests from outside: the user's Ctrl+C, the service manager's
// terminate, the terminal going away. A watcher thread waits for them here
// and turns each into ordinary code, which may take locks and wake other
// threads as no signal handler could.
#pragma once

namespace os {

// Holds the stop requests back from the calling thread and every thread it
// starts later, so that only the watcher receives them, and makes a write
// to a closed peer fail with EPIPE instead of ending the process. Main
// thread, before it starts any other thread.
void stop_requests_hold();

// Waits for the next stop request (SIGINT, SIGTERM or SIGHUP on POSIX).
// Returns true for one, false when stop_requests_end woke the wait or the
// wait failed. The watcher thread.
bool stop_request_wait();

// Ends a wait in stop_request_wait, now or when it next waits. Any thread.
void stop_requests_end();

} // namespace os
