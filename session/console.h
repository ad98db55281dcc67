// The console kind of session: the console page's own WebSocket, told from
// other WebSocket clients by the protocol it asks for in its upgrade. Serial
// data goes to it in binary messages, and its binary messages go to the
// serial side as any client's do; its text messages are control messages
// (page/control.h), answered with the status of the line or an error and
// never passed on. Other WebSocket clients are not touched by any of it.
#pragma once
#include <string_view>

#include "session/kind.h"

extern const session_kind k_console_kind;

// The protocol the page names first in its Sec-WebSocket-Protocol header.
constexpr std::string_view k_console_protocol = "serbridge.console";

// Starts a console session once its upgrade is answered: the page gets the
// status of the line. The task's worker, before the session serves.
void open_console(K_SO_TASK *task);
