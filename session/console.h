// The console kind of session: the console page's own WebSocket, told from
// other WebSocket clients by the protocol it asks for in its upgrade. Serial
// data goes to it in binary messages, and its binary messages go to the
// serial side as any client's do; its text messages are control messages
// (page/control.h), answered with the status of the line or an error and
// never passed on. Other WebSocket clients are not touched by any of it.
#pragma once
#include <cstdint>
#include <string_view>

#include "page/control.h"
#include "session/kind.h"
#include "session/websocket.h"

extern const session_kind k_console_kind;

// The protocol the page names first in its Sec-WebSocket-Protocol header.
constexpr std::string_view k_console_protocol = "serbridge.console";

// A console session's state: its WebSocket's, and its side of the console
// protocol: the control message being gathered from the page's text
// message, and the opcode of the message in progress (the session's
// worker).
struct k_console_t : k_ws_t {
    control_reader control;
    uint32_t message_opcode = 0;
};

// Answers the upgrade request of length bytes (got in hand) that names the
// console's protocol, as websocket_upgrade does: over RFC 6455 it opens a
// console session, whose page gets the status of the line; otherwise a
// WebSocket session, or none. The task's worker, before the session
// serves.
int64_t console_upgrade(K_SO_TASK *task, uint64_t got, uint64_t length);
