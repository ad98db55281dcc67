// The WebSocket kind of session (RFC 6455 and hixie-76, over a plain or a
// TLS transport): detected by "GET " at the start of a connection (and
// "HEAD " with the console page on) and by any other HTTP request line,
// opened by the upgrade, framing every message it sends and unframing the
// client's frames in place. The framing itself is websocket/'s. A request
// that is no upgrade gets its HTTP answer (session/page.h): the console
// page when it is switched on, 405 for a method the port does not serve;
// an upgrade that asks for the console protocol opens a console session
// (session/console.h).
#pragma once
#include <cstdint>

#include "session/kind.h"

extern const session_kind k_websocket_kind;

// How long a client has to complete its opening request.
constexpr int k_ws_request_timeout_ms = 3000;
// The smallest receive buffer that holds an opening request.
constexpr uint64_t k_ws_min_buffer = 256;

// Unframes as the WebSocket kind does, asking pass about every piece of a
// data message, empty ones too (the decoder's frame_b0 and cb_in_payload
// say which message a piece is of and whether it ends it): true hands the
// piece to the receive path, false keeps it from the serial side. Pings
// are answered and pongs dropped before pass is asked. The task's worker.
using ws_piece_pass = bool (*)(K_SO_TASK *task, const uint8_t *data, uint64_t size);
unframed unframe_websocket_with(K_SO_TASK *task, uint64_t n, bool fresh, ws_piece_pass pass);

// Reads until the request that begins with the got bytes at the start of
// the receive buffer is complete, as complete tells (the request's length,
// or 0 while it is not: ws_request_length for an upgrade), within
// k_ws_request_timeout_ms; a first line that may still become a request
// line has the detection window (-D) to become one. Returns its length, 0 when it
// did not complete (time limit, full buffer, or a first line that is no
// HTTP request line), or -1 when the connection ended; *got receives the
// bytes in hand. Leaves a receive time-out set on the socket. The task's
// worker.
using ws_request_end = uint64_t (*)(const uint8_t *data, uint64_t n);
int64_t ws_read_request(K_SO_TASK *task, uint64_t *got, ws_request_end complete);

// Says at start who may open a WebSocket: the origins allowed (-G, and the
// console page's own with the page on), or, with neither, that any web
// page may. Main thread, at start.
void say_websocket_origins();

// The largest message send_websocket_text sends.
constexpr uint64_t k_ws_text_max = 1024;
// Sends one text message of size bytes (at most k_ws_text_max) to the
// session the channel serves now, as a text frame whatever the mode says,
// under the send lock. Returns as k_tls_t::send does, -EMSGSIZE for a
// message too long. RFC 6455 sessions; the task's worker.
int64_t send_websocket_text(K_SO_TASK *task, const char *text, uint64_t size);
