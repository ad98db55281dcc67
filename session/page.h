// The console page, answered on the connection whose request asked for it:
// a browser's plain GET or HEAD that is no WebSocket upgrade, with the page
// switched on. The request and the answer's head are page/http.h's; here
// the answer is sent, waited for until it has left, and the connection
// closed.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// How long a whole answer may take to leave, however slowly its client
// takes it (and no more than k_send_stall_timeout_ms without a byte
// taken): the worker serves no one else meanwhile.
constexpr int k_page_answer_limit_ms = 30000;
// How long the client has after the answer to close its side. Its bytes
// are read away meanwhile: a close with unread input resets the
// connection, and a reset can cost the client the end of the answer.
constexpr int k_page_linger_ms = 1000;

// Answers the request at the start of the receive buffer (got bytes in
// hand; length the whole request, or 0 when it did not complete within the
// time limit or the buffer) when it is HTTP and no WebSocket upgrade: the
// page, 404 for another path, 400 or 505 for a request that breaks the
// protocol, 408 or 431 for one that did not complete. The SYN line says
// what was answered. Returns true when it answered (the connection is
// then to end), false when the request is the WebSocket kind's: an
// upgrade, or no HTTP request at all. The task's worker, with the page
// switched on.
bool answer_page_request(K_SO_TASK *task, uint64_t got, uint64_t length);

// The first receive of a plain session whose client said nothing within
// the detection window (cb_silent_start), n bytes at the start of the
// receive buffer. A browser opens spare connections ahead of need, and one
// that stays silent becomes a plain session; it may later carry the
// browser's next request (a reload). When these bytes begin a GET or HEAD
// that is the page's to answer, the request is read whole, the session
// stops serving and is answered as answer_page_request does: true, the
// session is then to end. Otherwise false, with *n the bytes now at the
// start of the buffer, which are data as ever. The task's worker, with
// the page switched on.
bool answer_late_request(K_SO_TASK *task, uint64_t *n);
