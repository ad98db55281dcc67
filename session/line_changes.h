// The serial line as the sessions share it. A change of its settings is
// made under one lock and told, by this one path whoever made it, to every
// other session that follows the line (a Telnet session with remote port
// control, a console page). What a session changed does not outlive it:
// a break goes with the session that set it, and when the last session
// that changed the line ends, the line goes back to the command line's
// settings.
#pragma once
#include <mutex>

#include "serial/control.h"

struct K_SO_TASK;

// A change of the line by a session, as a scope: made while the object
// lives (no other change runs meanwhile), told to the other sessions when
// it ends. From then on the session counts as one that changed the line,
// and it holds the break when its change turned the break on. The
// session's worker; a session holds one at a time.
class line_edit {
public:
    explicit line_edit(K_SO_TASK *task);
    ~line_edit();
    line_edit(const line_edit &) = delete;
    line_edit &operator=(const line_edit &) = delete;

    // The settings in force when the change began.
    const line_state &before() const { return was; }

private:
    std::unique_lock<std::mutex> hold;
    K_SO_TASK *task;
    line_state was;
};

// The session of task has ended: a break it left on is cleared, and when it
// was the last of the sessions that changed the line, the line goes back to
// the command line's settings; each said in one line and told to the other
// sessions. The task's worker, once its session no longer serves.
void line_session_ended(K_SO_TASK *task);
