// The signal watcher: sigwait in a thread of its own, so that a stop request
// runs as ordinary code and can wake what the threads block on.
#include "app/signals.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include "common/thread.h"
#include "hub/stop.h"

namespace {

thread_record watcher;
// Sent by signals_stop to end the watcher.
constexpr int k_watcher_quit = SIGUSR1;

sigset_t watched()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP); // the terminal went away
    sigaddset(&set, k_watcher_quit);
    return set;
}

void *watch(void *)
{
    sigset_t set = watched();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == k_watcher_quit)
            return nullptr;
        stop_bridge();
    }
}

} // namespace

void signals_start()
{
    signal(SIGPIPE, SIG_IGN); // a closed peer is an EPIPE, never a kill
    sigset_t set = watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher.start(watch, nullptr);
}

void signals_stop()
{
    // The handle stays valid until the join below.
    if (watcher.created())
        kill(getpid(), k_watcher_quit);
    watcher.join();
}
