// The signal watcher: stop requests are taken on a thread of the platform
// layer's, so that a stop runs as ordinary code and can wake what the
// threads block on.
#include "app/signals.h"

#include "hub/stop.h"
#include "os/signal.h"

void signals_start()
{
    os::stop_requests_start(stop_bridge);
}

void signals_stop()
{
    os::stop_requests_end();
}
