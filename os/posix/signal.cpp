// Stop requests on POSIX: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and taken with sigwait by the watcher; SIGUSR1, sent to the
// process, ends the watcher's wait.
#include "os/signal.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace os {

namespace {

// Sent by stop_requests_end to end the watcher.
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

} // namespace

void stop_requests_hold()
{
    signal(SIGPIPE, SIG_IGN); // a closed peer is an EPIPE, never a kill
    sigset_t set = watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stop_request_wait()
{
    sigset_t set = watched();
    int sig = 0;
    return sigwait(&set, &sig) == 0 && sig != k_watcher_quit;
}

void stop_requests_end()
{
    kill(getpid(), k_watcher_quit);
}

} // namespace os
