// The one call by which a console page's change of the serial line (its
// rate and framing, DTR and RTS, a break) reaches the serial side. The
// console session has read and checked the page's message
// (page/control.h); what the line does with it is the settings code's, and
// the change is a line edit of the session's (session/line_changes.h),
// told to the other sessions that follow the line.
#pragma once
#include "page/control.h"

struct K_SO_TASK;

// Whether a page can change the line: the endpoint has line settings (a
// pipe and stdio have none). Any thread.
bool line_settable();

// Applies change to the serial endpoint for the session of task, setting
// by setting, each read back; a break is set, held and cleared, and held
// no longer once the bridge stops. Returns 0 when all of it was applied,
// or -errno: -ENOSYS when the endpoint has no line settings (a pipe,
// stdio), -EOPNOTSUPP when the device keeps another value, or what the
// device refused. A console session's worker.
int apply_line_settings(K_SO_TASK *task, const line_settings &change);
