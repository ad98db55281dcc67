// The signal watcher: stop requests are taken in a thread of its own, so
// that a stop runs as ordinary code and can wake what the threads block on.
#include "app/signals.h"

#include "common/thread.h"
#include "hub/stop.h"
#include "os/signal.h"

namespace {

thread_record watcher;

void *watch(void *)
{
    while (os::stop_request_wait())
        stop_bridge();
    return nullptr;
}

} // namespace

void signals_start()
{
    os::stop_requests_hold();
    watcher.start(watch, nullptr);
}

void signals_stop()
{
    // The handle stays valid until the join below.
    if (watcher.created())
        os::stop_requests_end();
    watcher.join();
}
