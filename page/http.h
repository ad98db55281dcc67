// The port's side of HTTP/1.1: whether a connection opens with an HTTP
// request line, what the request asks for, read from its bytes, the head of
// the answer, and the headers that only a web browser sends. Pure functions
// over bytes; the session sends the answer (session/page.cpp) and the
// WebSocket handshake answers upgrades.
#pragma once
#include <cstdint>
#include <string_view>

#include "page/console_page.h"

// The target as a log line shows it: at most this many characters.
constexpr uint64_t k_http_target_shown = 64;
// The method as a log line shows it: at most this many characters.
constexpr uint64_t k_http_method_shown = 16;
// The longest method token taken for one. The longest registered method
// ("UPDATEREDIRECTREF") has 17 characters; a longer run of letters and
// digits at the start of a connection is data, told apart sooner.
constexpr uint64_t k_http_method_max = 32;

// What the first bytes of a connection say about an HTTP request line.
enum class http_opening : uint8_t {
    no,    // they are no request line's start
    maybe, // they could be: its line has not ended yet
    yes,   // a whole request line
};

// Whether the n bytes at data open with an HTTP request line: a method
// token (any, in any letter case: "POST", "get", the HTTP/2 preface's
// "PRI"; at most k_http_method_max bytes of RFC 9110's tchar), a blank, and
// a line of visible ASCII and blanks whose last word begins with "HTTP/",
// ended by CR or LF. yes once such a line has ended; no as soon as a byte
// rules it out (a line that ends without such a last word, a byte outside
// those sets); maybe while the line goes on. The verdict, once yes or no,
// stays as more bytes arrive. Reads no byte past n.
http_opening http_opens_request(const uint8_t *data, uint64_t n);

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
    // breaks the protocol), 405 (a method other than GET and HEAD), 505 (an
    // HTTP version other than 1.0 and 1.1).
    uint16_t status = 0;
    bool head = false;         // HEAD: the answer carries no body
    bool request_line = false; // a whole HTTP request line was read
    // Bytes up to and with the blank line, once it arrived (0 before).
    uint64_t length = 0;
    // The method and the target, each byte outside printable ASCII shown
    // as '?', cut at k_http_method_shown and k_http_target_shown; for log
    // lines.
    char method[k_http_method_shown + 1] = {};
    char target[k_http_target_shown + 1] = {};
};

// Reads the n bytes at data, the start of a connection. A verdict other
// than incomplete does not change as more bytes arrive: a first line that
// is no HTTP request line (not_http: no method token and blank, or a last
// word that does not begin with "HTTP/"), a broken one (answer 400: a
// line not ended by CR LF, a version that is none, a target with a blank
// or a byte that is not visible ASCII), one of another version (505) or
// another method than GET and HEAD (405) is told as soon as that line is
// whole; otherwise the verdict comes with the blank line that ends the
// head, or at the first header line that breaks it (400). Header names
// are matched in any letter case. An upgrade is a GET with an Upgrade,
// Sec-WebSocket-Key or Sec-WebSocket-Key1 header; its length is that of
// the head alone (a hixie-76 body follows it). An HTTP/1.1 request needs
// one Host header. The target "/" (with or without a query, in origin or
// absolute form) is the page. Reads no byte past n.
http_request http_read_request(const uint8_t *data, uint64_t n);

// Whether the n bytes at data hold a header line that only a web browser
// sends: "Origin:" or one of the "Sec-Fetch-" headers, the name in any
// letter case at the start of a line (after a LF). *name receives the
// name as it stands there, without its colon. Reads no byte past n.
bool http_browser_header(const uint8_t *data, uint64_t n, std::string_view *name);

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
// A 405 names the methods allowed (allow: "GET, HEAD", "GET") in its Allow
// header; other statuses carry none. Returns its length, or 0 when it does
// not fit.
uint64_t http_answer_head(char *out, uint64_t size, uint16_t status, const http_body &body,
                          const char *allow);

// The largest head http_answer_head writes for a CSP of csp_length bytes.
constexpr uint64_t http_answer_head_max(uint64_t csp_length) { return 512 + csp_length; }
