// The WebSocket kind of session (RFC 6455 and hixie-76, over a plain or a
// TLS transport): opened by the HTTP kind's step when a request is an
// upgrade (session/http.h), framing every message it sends and unframing
// the client's frames in place. The framing itself is websocket/'s.
#pragma once
#include <atomic>
#include <cstdint>

#include "crypt/crypt.h"
#include "session/kind.h"
#include "session/kind_state.h"
#include "websocket/frame.h"

extern const session_kind k_websocket_kind;

// The smallest receive buffer that holds an opening request.
constexpr uint64_t k_ws_min_buffer = 256;

// A WebSocket session's state, made by the upgrade. The decoder fields of
// ws_state, crypt and the unframing cursor belong to the session's worker;
// the text/binary fields, send_version and the frames on the wire to
// whoever holds the task's ev_send (the worker's control frames, the
// serial reader, forwarding sessions, another session's worker telling a
// console page of a change of the line).
struct k_ws_t : kind_state, ws_state {
    K_CRYPT crypt;                         // the handshake's digests
    std::atomic<uint32_t> send_version{0}; // the generation senders frame for; under ev_send
    // Where unframing goes on in the receive buffer, and the bytes from
    // there to the end of the receive.
    uint8_t *frame_at = nullptr;
    uint64_t frame_left = 0;
};

// Answers the upgrade request of length bytes at the start of the receive
// buffer (got bytes in hand; length 0 when it did not complete) with the
// state ws, made by the caller: a request whose Origin may not open a
// WebSocket is answered 403 and ends; one the handshake cannot answer
// leaves a plain session (0, its bytes not passed on). Otherwise the task's
// kind becomes WebSocket, and *console says whether the request asked for
// console_protocol (when given) over RFC 6455: its messages are then
// binary. Returns the bytes held for the receive path (the client's first
// frames), or -1 when the session ends. The task's worker.
int64_t websocket_upgrade(K_SO_TASK *task, k_ws_t &ws, uint64_t got, uint64_t length,
                          const char *console_protocol, bool *console);

// Unframes as the WebSocket kind does, asking pass about every piece of a
// data message, empty ones too (the decoder's frame_b0 and cb_in_payload
// say which message a piece is of and whether it ends it): true hands the
// piece to the receive path, false keeps it from the serial side. Pings
// are answered and pongs dropped before pass is asked. The task's worker.
using ws_piece_pass = bool (*)(K_SO_TASK *task, const uint8_t *data, uint64_t size);
unframed unframe_websocket_with(K_SO_TASK *task, uint64_t n, bool fresh, ws_piece_pass pass);

// Says at start who may open a WebSocket: the origins allowed (-G, and the
// console page's own with the page on), or, with neither, that any web
// page may. Main thread, at start.
void say_websocket_origins();

// The largest message send_websocket_text sends.
constexpr uint64_t k_ws_text_max = 1024;
// Sends one text message of size bytes (at most k_ws_text_max) to the
// session of generation gen, as a text frame whatever the mode says, under
// the send lock. Returns as k_tls_t::send does, -EMSGSIZE for a message too
// long, -ENOTCONN when that session is no RFC 6455 WebSocket. The task's
// worker, or another session's.
int64_t send_websocket_text(K_SO_TASK *task, uint32_t gen, const char *text, uint64_t size);
