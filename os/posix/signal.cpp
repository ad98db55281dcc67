// Stop requests on POSIX: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and taken with sigwait by the watcher; SIGUSR1, sent to the
// process, ends the watcher.
#include "os/signal.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include "os/thread.h"

namespace os {

namespace {

// Sent by stop_requests_end to end the watcher.
constexpr int k_watcher_quit = SIGUSR1;
// The watcher runs only the callback, as any thread of the bridge does.
constexpr std::size_t k_watcher_stack_size = 64 * 1024;

thread_handle watcher;
bool watching = false; // main thread only
void (*stop_callback)() = nullptr;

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
        stop_callback();
    }
}

} // namespace

int stop_requests_start(void (*on_stop)())
{
    signal(SIGPIPE, SIG_IGN); // a closed peer is an EPIPE, never a kill
    sigset_t set = watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    stop_callback = on_stop;
    int error = thread_start(&watcher, watch, nullptr, k_watcher_stack_size);
    watching = error == 0;
    return error;
}

void stop_requests_end()
{
    if (!watching)
        return;
    // The watcher's handle stays valid until the join below.
    kill(getpid(), k_watcher_quit);
    thread_join(watcher);
    watching = false;
}

} // namespace os
