// HTTP answered on the port: with the console page on, a browser's plain
// GET or HEAD that is no WebSocket upgrade gets the page; with WebSocket on
// (the page or not), every request that opens with an HTTP request line
// and is not the WebSocket handshake's gets its answer (405 for a method
// the port does not serve, 400 or 505 for a broken line) and is never
// passed on. The request and the answer's head are page/http.h's; here the
// answer is sent, waited for until it has left, and the connection closed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "session/kind.h"

struct K_SO_TASK;

// How long a client has to complete its request.
constexpr int k_http_request_timeout_ms = 3000;

// What the first n bytes of a connection say of an HTTP request: "GET "
// is claimed at once, as the WebSocket handshake has always been tried on
// it (and "HEAD " with the page on); any other opening once its first line
// is an HTTP request line, so that no request reaches the serial side.
detect_verdict http_request_opens(const uint8_t *first, size_t n);

// Reads until the request that begins with the got bytes at the start of
// the receive buffer is complete, as complete tells (the request's length,
// or 0 while it is not), within k_http_request_timeout_ms; a first line
// that may still become a request line has the detection window (-D) to
// become one. Returns its length, 0 when it did not complete (time limit,
// full buffer, or a first line that is no HTTP request line), or -1 when
// the connection ended; *got receives the bytes in hand. Leaves a receive
// time-out set on the socket. The task's worker.
using http_request_end = uint64_t (*)(const uint8_t *data, uint64_t n);
int64_t read_http_request(K_SO_TASK *task, uint64_t *got, http_request_end complete);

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
// time limit or the buffer) unless it is the WebSocket handshake's: an
// upgrade, and without the page any GET, as ever. With the page on, a GET
// or HEAD gets the page, 404 for another path; 400 or 505 for a request
// that breaks the protocol, 405 for another method (without the page, for
// every method but GET), 408, 431 or 414 for one that did not complete
// (its head ran out of time, its head or its request line filled the
// buffer). The SYN line says what was answered. Returns true when it
// answered (the connection is then to end), false when the request is the
// WebSocket kind's, or no HTTP request at all. The task's worker, with
// WebSocket on.
bool answer_http_request(K_SO_TASK *task, uint64_t got, uint64_t length);

// What the first receive of a plain session that was silent at first came
// to (answer_late_request).
enum class late_request {
    data,    // no HTTP request: its bytes are data as ever
    ended,   // answered as answer_http_request does, or refused, or its
             // client left in the middle of it: the session is to end
    dropped, // the handshake's (an upgrade, or without the page a GET),
             // which comes too late: refused with the invalid-handshake
             // line and taken out; what followed it is data
};

// The first receive of a plain session whose client said nothing within
// the detection window (cb_silent_start), n bytes at the start of the
// receive buffer. A browser opens spare connections ahead of need, and one
// that stays silent becomes a plain session; it may later carry the
// browser's next request (a reload, a form's POST). When these bytes begin
// an HTTP request line (the first line has the detection window to end),
// the request is read whole; an answer stops the session serving. *n
// receives the bytes now at the start of the buffer: all of them for
// data, those behind the request when it was dropped. The task's worker,
// with WebSocket on.
late_request answer_late_request(K_SO_TASK *task, uint64_t *n);
