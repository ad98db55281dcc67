// The WebSocket side of a session: the upgrade of a new connection (the
// request read until it is complete, the handshake, the response), the send
// of one message as one frame, the answers to control frames, and the frame
// loop of the receive path. The framing itself is websocket/'s; here it
// meets the session's channel, plain or TLS alike.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// Tries the upgrade on a server's new connection: on a plain session only
// when "GET " waits on the socket, on a TLS session with its first bytes
// (a TLS client that sends no request keeps its bytes: they are data).
// Returns how many bytes at the start of the task's receive buffer are to be
// passed on before the first receive (the client's first frames behind its
// request, or a TLS client's first data), or -1 when the connection ended.
// A request that is no WebSocket request, or that does not complete within
// k_ws_request_timeout_ms, is said in a line and leaves a plain session. The
// task's worker, before the session serves.
int64_t try_websocket(K_SO_TASK *task, int s);

// Sends one message as one frame (text or binary as the session's mode and
// the bytes say, or the hixie-76 framing). Returns what the channel's send
// returned for the frame, or -1 when the session speaks no WebSocket. Never
// waits on the session. Reader and forwarding threads.
int64_t send_msg(K_SO_TASK *task, const void *data, uint64_t size);

// Decodes the frames in the first n bytes of the task's receive buffer and
// passes each payload on; answers pings and closes. Returns the number of
// bytes of an incomplete frame now kept at the start of the buffer, or -1
// when the session ends (a close, a frame refused with a line, a frame that
// cannot fit the buffer, or a failed serial write). The task's worker.
int64_t ws_frames(K_SO_TASK *task, uint64_t n);

// How long a client has to complete its opening request.
constexpr int k_ws_request_timeout_ms = 3000;
