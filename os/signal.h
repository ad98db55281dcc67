// Stop requests from outside: the user's Ctrl+C, the service manager's
// terminate, the terminal going away. A watcher thread of this layer takes
// them and calls back as ordinary code, which may take locks and wake
// other threads as no signal handler could.
#pragma once

namespace os {

// Calls on_stop on the watcher thread each time the run is asked to stop
// (SIGINT, SIGTERM or SIGHUP on POSIX). The requests are held back from
// the calling thread and every thread it starts later, so that only the
// watcher takes them, and a write to a closed peer fails with EPIPE
// instead of ending the process. Returns 0, or the negative error code of
// the watcher's start (the requests then stay held back, unanswered).
// Main thread, before it starts any other thread.
int stop_requests_start(void (*on_stop)());

// Ends the watcher and waits for it: on_stop is not called after this
// returns. Does nothing when no watcher runs. Main thread.
void stop_requests_end();

} // namespace os
