// The WebSocket kind of session (RFC 6455 and hixie-76, over a plain or a
// TLS transport): detected by "GET " at the start of a connection,
// opened by the upgrade, framing every message it sends and unframing the
// client's frames in place. The framing itself is websocket/'s.
#pragma once
#include <cstdint>

#include "session/kind.h"

extern const session_kind k_websocket_kind;

// How long a client has to complete its opening request.
constexpr int k_ws_request_timeout_ms = 3000;
// The smallest receive buffer that holds an opening request.
constexpr uint64_t k_ws_min_buffer = 256;
