// Who changed the serial line, and the notice of every change. A session is
// known by its task's index (a task serves one session at a time, and its
// worker ends one before it takes the next).
#include "session/line_changes.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/console.h"
#include "common/state.h"
#include "serial/endpoint.h"
#include "session/hub_link.h"
#include "session/task.h"

namespace {

std::mutex line_lock;  // one change of the line at a time; the sessions' workers
uint32_t changers = 0; // under line_lock: bit i, the session of task i changed the line
int break_holder = -1; // under line_lock: the task whose session turned the break on

// The task's index, or -1 for one that is none of the bridge's tasks.
int index_of(const K_SO_TASK *task)
{
    return task->hub ? task->hub->index_of(task) : -1;
}

uint32_t bit_of(int index) { return index < 0 ? 0 : 1u << index; }

// Tells every serving session but from, of a kind that follows the line,
// what changed. Under line_lock, so that notices leave in the order of the
// changes.
void tell_others(const K_SO_TASK *from, const line_state &before, const line_state &now)
{
    if (before == now || !from->hub)
        return;
    struct change {
        const line_state &before, &now;
    } told{before, now};
    from->hub->for_each_serving_other(
        from,
        [](K_SO_TASK &t, void *context) {
            const change &c = *static_cast<const change *>(context);
            // The generation first, then whether it serves, as a send
            // takes them: a session that ends meanwhile is told apart from
            // the next one on the task.
            uint32_t gen = t.tls.generation.load();
            const session_kind *kind = t.kind.load();
            if (t.cb_serving && kind->line_changed)
                kind->line_changed(&t, gen, {&c.before, &c.now, nullptr});
        },
        &told);
}

// One line on what the end of a session did to the line: settings, when
// given, are what the line holds now. An error says that the device
// refused part of it; EINVAL says no more than the settings do (glibc
// reports it when a pseudo-terminal kept other framing bits than were set).
void say(const K_SO_TASK *task, const char *what, const char *settings, int error)
{
    if (error && error != -EINVAL) {
        con_printf("\n!! server_%02u  %s, but the device refused part of it (%s)%s%s\n",
                   task->task_id, what, strerror(-error), settings ? ": " : "",
                   settings ? settings : "");
        return;
    }
    if (!proc::cb_messages)
        return;
    if (proc::cb_line_open.exchange(false))
        con_printf("\n\n");
    con_printf(":: server_%02u  %s%s%s\n", task->task_id, what, settings ? ": " : "",
               settings ? settings : "");
}

} // namespace

line_edit::line_edit(K_SO_TASK *t) : hold(line_lock), task(t), was(h_line.state())
{
    changers |= bit_of(index_of(task));
}

line_edit::~line_edit()
{
    line_state now = h_line.state();
    if (now.brk && !was.brk)
        break_holder = index_of(task);
    else if (!now.brk)
        break_holder = -1;
    tell_others(task, was, now);
}

void line_session_ended(K_SO_TASK *task)
{
    std::lock_guard<std::mutex> g(line_lock);
    int index = index_of(task);
    bool changed = changers & bit_of(index);
    bool held_break = index >= 0 && break_holder == index;
    if (!changed && !held_break)
        return;
    changers &= ~bit_of(index);
    if (held_break)
        break_holder = -1;
    if (!h_pipe.is_open())
        return; // the device failed and is closed: there is no line to put back
    line_state before = h_line.state();
    bool last = changers == 0;
    int error = last ? h_line.restore() : held_break ? h_line.set_break(0).error : 0;
    line_state now = h_line.state();
    char settings[48];
    line_state_text(now, settings, sizeof settings);
    if (last && (now != before || error))
        say(task, "line settings back to the command line's", settings, error);
    else if (!last && held_break)
        say(task, "break cleared, as the session that set it has ended", nullptr, error);
    tell_others(task, before, now);
}
