// The line watcher. Its first poll after a quiet spell only takes the
// baseline: a change is what differs between two of its own polls, so a
// session never hears of a change older than its interest.
#include "hub/watch.h"

#include "common/state.h"
#include "common/thread.h"
#include "serial/control.h"
#include "session/kinds.h"
#include "session/task.h"

namespace {

thread_record watcher;

bool anyone_watches(K_SO_TASK *tasks)
{
    for (unsigned i = 0; i < proc::cw_connections; ++i)
        if (session_watches_line(&tasks[i]))
            return true;
    return false;
}

// One poll: the lines and counts now (unchanged where the device has none).
line_change poll_line(const line_change &last)
{
    line_change c;
    c.lines_before = c.lines_now = last.lines_now;
    c.counts_before = c.counts_now = last.counts_now;
    h_line.modem(&c.lines_now);
    h_line.counts(&c.counts_now);
    return c;
}

bool changed(const line_change &c)
{
    const line_counts &a = c.counts_before, &b = c.counts_now;
    return c.lines_before != c.lines_now || a.brk != b.brk || a.frame != b.frame ||
           a.parity != b.parity || a.overrun != b.overrun;
}

void tell_watchers(K_SO_TASK *tasks, const line_change &c)
{
    for (unsigned i = 0; i < proc::cw_connections; ++i) {
        K_SO_TASK &t = tasks[i];
        uint32_t gen = t.tls.generation.load(); // before the look at the session, as a send
        if (session_watches_line(&t))
            tell_line_change(&t, gen, c);
    }
}

void *watch_main(void *arg)
{
    K_SO_TASK *tasks = static_cast<K_SO_TASK *>(arg);
    line_change last;
    bool baseline = false;
    while (!proc::cb_terminate) {
        if (!anyone_watches(tasks)) {
            baseline = false;
            if (!proc::ev_line_watch.wait())
                break;
            continue;
        }
        line_change c = poll_line(last);
        if (baseline && changed(c))
            tell_watchers(tasks, c);
        last = c;
        baseline = true;
        proc::ev_line_watch.wait_for(k_line_poll_ms);
    }
    return nullptr;
}

} // namespace

int line_watch_start(K_SO_TASK *tasks)
{
    if (!kinds_watch_line() || !(h_line.has_modem_lines() || h_line.has_error_counts()))
        return 0;
    proc::ev_line_watch.create(false);
    return watcher.start(watch_main, tasks);
}

void line_watch_stop()
{
    if (proc::ev_line_watch.exists())
        proc::ev_line_watch.set();
    watcher.join();
}
