// SIGINT, SIGTERM and SIGHUP: a watcher thread turns them into an orderly
// stop of the bridge, as if the serial endpoint had ended.
#pragma once

// Blocks the stop signals in the calling thread and every thread it starts
// later, ignores SIGPIPE, and starts the watcher. Main thread, first thing.
void signals_start();
// Ends the watcher. Main thread, last thing.
void signals_stop();
