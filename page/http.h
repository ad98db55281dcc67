// The console page's side of HTTP/1.1: what a browser's request that opens
// a connection with "GET " or "HEAD " asks for, read from its bytes, and the
// head of the answer. Pure functions over bytes; the session sends the
// answer (session/page.cpp) and the WebSocket handshake answers upgrades.
#pragma once
#include <cstdint>

#include "page/console_page.h"

// The target as a log line shows it: at most this many characters.
constexpr uint64_t k_http_target_shown = 64;

// What the bytes of a request say so far.
enum class http_read : uint8_t {
    incomplete, // no verdict yet: more bytes are needed (no blank line yet)
    not_http,   // the first line is no HTTP/1.x request line: not this reader's to answer
    upgrade,    // a whole GET request that asks for a WebSocket upgrade
    answer,     // a whole request (or one broken early) to answer with status
};

struct http_request {
    http_read what = http_read::incomplete;
    // For answer: 200 (the page), 404 (another path), 400 (a request that
    // breaks the protocol), 505 (an HTTP version other than 1.0 and 1.1).
    uint16_t status = 0;
    bool head = false;         // HEAD: the answer carries no body
    bool request_line = false; // a whole HTTP request line was read
    // Bytes up to and with the blank line, once it arrived (0 before).
    uint64_t length = 0;
    // "GET" or "HEAD" and the target, each byte outside printable ASCII
    // shown as '?', cut at k_http_target_shown; for log lines.
    char method[5] = {};
    char target[k_http_target_shown + 1] = {};
};

// Reads the n bytes at data, the start of a connection that began with
// "GET " or "HEAD ". A verdict other than incomplete does not change as
// more bytes arrive: a request line that is no HTTP request line (not_http)
// or a broken one (answer 400 or 505) is told as soon as that line is
// whole; otherwise the verdict comes with the blank line that ends the
// head. Header names are matched in any letter case. An upgrade is a GET
// with an Upgrade, Sec-WebSocket-Key or Sec-WebSocket-Key1 header; its
// length is that of the head alone (a hixie-76 body follows it). An
// HTTP/1.1 request needs one Host header. The target "/" (with or without
// a query, in origin or absolute form) is the page. Reads no byte past n.
http_request http_read_request(const uint8_t *data, uint64_t n);

// The reason phrase of a status this side answers with; "Error" for others.
const char *http_reason(uint16_t status);

// What an answer carries: the page for 200, a short text for the others.
struct http_body {
    const uint8_t *data;
    uint64_t size;
    const char *content_type;
    const char *csp; // the Content-Security-Policy header's value
};
http_body http_answer_body(uint16_t status, const page_file &page);

// Writes the head of the answer with status and body into the size bytes
// at out (the body's length in Content-Length, also for HEAD, whose answer
// leaves the body out), closing the connection, never cached, never framed.
// Returns its length, or 0 when it does not fit.
uint64_t http_answer_head(char *out, uint64_t size, uint16_t status, const http_body &body);

// The largest head http_answer_head writes for a CSP of csp_length bytes.
constexpr uint64_t http_answer_head_max(uint64_t csp_length) { return 512 + csp_length; }
