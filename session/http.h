// The HTTP kind of session: detected by an HTTP request line at the start
// of a connection (session/page.h says which), it reads the request whole
// and steps on: an upgrade to the WebSocket kind (session/websocket.h), or
// to the console kind when it asks for the console's protocol
// (session/console.h); any other request gets its HTTP answer
// (session/page.h) and the connection closes. It never serves itself.
#pragma once

#include "session/kind.h"

extern const session_kind k_http_kind;
