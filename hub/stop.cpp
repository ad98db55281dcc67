// The stop path.
#include "hub/stop.h"

#include "common/state.h"
#include "hub/sessions.h"
#include "net/listen.h"
#include "serial/endpoint.h"

void stop_bridge()
{
    proc::cb_terminate = true;
    proc::cb_shutdown = true;
    listen_shutdown();
    hub_wake_sessions();
    h_pipe.interrupt();
    proc::ev_connected.set();
    if (proc::ev_line_watch.exists())
        proc::ev_line_watch.set();
}
