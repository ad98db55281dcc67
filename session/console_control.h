// The one call by which a console page's change of the serial line (its
// rate and framing, DTR and RTS, a break) reaches the serial side. The
// console session has read and checked the page's message
// (page/control.h); what the line does with it is the settings code's.
#pragma once
#include "page/control.h"

// Applies change to the serial endpoint, setting by setting, each read
// back. Returns 0 when all of it was applied, or -errno: -ENOSYS when the
// endpoint has no line settings (a pipe, stdio), -EOPNOTSUPP when the
// device keeps another value, or what the device refused. An empty change
// applies nothing and tells whether changes can be made (0 or -ENOSYS). A
// console session's worker.
int apply_line_settings(const line_settings &change);
