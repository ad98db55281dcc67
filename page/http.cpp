// HTTP requests that reach the port and the heads of their answers. A
// request is read line by line as far as its bytes go: the request line
// decides whether the connection speaks HTTP at all and what it asks for,
// the header lines whether it is a WebSocket opening, and the blank line
// ends it. Nothing here keeps state between calls: a caller hands the
// whole start of the connection in again as more bytes arrive.
#include "page/http.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/ascii.h"

namespace {

using std::string_view;

constexpr string_view k_crlf = "\r\n";
constexpr string_view k_http_slash = "HTTP/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110's tchar: the bytes a header name is made of.
bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c))
        return true;
    return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A visible ASCII byte, as a request target is made of.
bool is_visible(char c) { return c > 0x20 && c < 0x7F; }

// The end of the line that starts at `from`: the offset of its CR LF, or
// npos while it has not arrived. *bare is set when a LF without its CR
// ends it first (no HTTP/1.x line ends so).
size_t line_end(string_view text, size_t from, bool *bare)
{
    size_t lf = text.find('\n', from);
    *bare = false;
    if (lf == string_view::npos)
        return string_view::npos;
    if (lf == from || text[lf - 1] != '\r') {
        *bare = true;
        return lf;
    }
    return lf - 1;
}

// Copies text for a log line: bytes outside printable ASCII become '?',
// cut to fit the size bytes of out with the terminator.
void shown(string_view text, char *out, size_t size)
{
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    for (size_t i = 0; i < n; ++i)
        out[i] = text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '?';
    out[n] = 0;
}

// The status for a target: the page for "/" (the query aside), 404 for
// any other path, 400 for a target in no form a server takes.
uint16_t target_status(string_view target)
{
    for (string_view scheme : {string_view("http://"), string_view("https://")}) {
        if (target.size() >= scheme.size() && ascii_iequal(target.substr(0, scheme.size()), scheme)) {
            size_t slash = target.find('/', scheme.size());
            if (slash == string_view::npos)
                return 200; // an authority alone: its root
            target.remove_prefix(slash);
        }
    }
    if (target.empty() || target[0] != '/')
        return 400;
    size_t query = target.find('?');
    return target.substr(0, query) == "/" ? 200 : 404;
}

// A request line's parts: the method token, the target (what lies between
// the first and the last blank) and the version.
struct request_line_parts {
    string_view method, target, version;
};

// Splits a request line (the text before its end) into its parts. False
// when it is no request line: no method token and blank at its start, or
// a last word that does not begin with "HTTP/".
bool split_request_line(string_view line, request_line_parts *parts)
{
    size_t method_end = line.find(' ');
    if (method_end == 0 || method_end == string_view::npos || method_end > k_http_method_max)
        return false;
    for (char c : line.substr(0, method_end))
        if (!is_token_char(c))
            return false;
    size_t version_at = line.rfind(' ');
    string_view version = line.substr(version_at + 1);
    if (!version.starts_with(k_http_slash))
        return false;
    parts->method = line.substr(0, method_end);
    if (version_at > method_end)
        parts->target = line.substr(method_end + 1, version_at - method_end - 1);
    parts->version = version;
    return true;
}

bool visible_target(string_view target)
{
    bool visible = !target.empty();
    for (char c : target)
        visible = visible && is_visible(c);
    return visible;
}

// The verdict the request line alone gives: 0 (the headers decide), 400
// for a broken line (not ended by CR LF, a version that is none, a target
// with a blank or an invisible byte), 505 for another version, 405 for
// another method than GET and HEAD.
uint16_t line_status(const request_line_parts &p, bool ended_by_crlf)
{
    string_view v = p.version;
    bool version = v.size() == k_http_slash.size() + 3 && is_digit(v[5]) && v[6] == '.' &&
                   is_digit(v[7]);
    if (!ended_by_crlf || !version)
        return 400;
    if (v != "HTTP/1.1" && v != "HTTP/1.0")
        return 505;
    if (!visible_target(p.target))
        return 400;
    return p.method == "GET" || p.method == "HEAD" ? 0 : 405;
}

void note_request_line(const request_line_parts &p, http_request *r)
{
    r->request_line = true;
    r->head = p.method == "HEAD";
    shown(p.method, r->method, sizeof r->method);
    shown(p.target, r->target, sizeof r->target);
}

// What the header lines say that matters here.
struct header_facts {
    unsigned hosts = 0;
    bool upgrade = false; // Upgrade, Sec-WebSocket-Key or Sec-WebSocket-Key1
};

// Reads one header line (without its CR LF) into facts. False when it is
// no "name: value" line: a folded line, a name that is no token, a value
// with a NUL or a lone CR.
bool read_header(string_view line, header_facts *facts)
{
    size_t colon = line.find(':');
    if (colon == 0 || colon == string_view::npos)
        return false;
    string_view name = line.substr(0, colon);
    for (char c : name)
        if (!is_token_char(c))
            return false;
    for (char c : line.substr(colon + 1))
        if (c == 0 || c == '\r')
            return false;
    if (ascii_iequal(name, "Host"))
        facts->hosts++;
    if (ascii_iequal(name, "Upgrade") || ascii_iequal(name, "Sec-WebSocket-Key") ||
        ascii_iequal(name, "Sec-WebSocket-Key1"))
        facts->upgrade = true;
    return true;
}

http_request answered(http_request r, uint16_t status)
{
    r.what = http_read::answer;
    r.status = status;
    return r;
}

// The verdict once the blank line that ends the head at offset `end` has
// arrived.
http_request complete(http_request r, const header_facts &facts, string_view target, size_t end,
                      bool http11)
{
    r.length = end;
    if (http11 && facts.hosts != 1)
        return answered(r, 400);
    if (facts.upgrade && !r.head) {
        r.what = http_read::upgrade;
        return r;
    }
    return answered(r, target_status(target));
}

} // namespace

http_opening http_opens_request(const uint8_t *data, uint64_t n)
{
    string_view text(reinterpret_cast<const char *>(data), size_t(n));
    size_t method = 0;
    while (method < text.size() && is_token_char(text[method]))
        if (++method > k_http_method_max)
            return http_opening::no;
    if (method == text.size())
        return http_opening::maybe;
    if (method == 0 || text[method] != ' ')
        return http_opening::no;
    for (size_t i = method + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            request_line_parts parts;
            bool line = split_request_line(text.substr(0, i), &parts);
            return line ? http_opening::yes : http_opening::no;
        }
        if (c < 0x20 || c >= 0x7F) // signed: every byte from 0x80 up too
            return http_opening::no;
    }
    return http_opening::maybe;
}

http_request http_read_request(const uint8_t *data, uint64_t n)
{
    string_view text(reinterpret_cast<const char *>(data), size_t(n));
    http_request r;
    // The request line ends at its first CR or LF; a CR must have its LF.
    size_t end = text.find_first_of("\r\n");
    if (end == string_view::npos || (text[end] == '\r' && end + 1 == text.size()))
        return r;
    request_line_parts parts;
    if (!split_request_line(text.substr(0, end), &parts)) {
        r.what = http_read::not_http;
        return r;
    }
    note_request_line(parts, &r);
    bool crlf = text.substr(end, k_crlf.size()) == k_crlf;
    if (uint16_t status = line_status(parts, crlf))
        return answered(r, status);
    bool http11 = parts.version == "HTTP/1.1";
    header_facts facts;
    bool bare = false;
    for (size_t at = end + k_crlf.size();;) {
        end = line_end(text, at, &bare);
        if (end == string_view::npos)
            return r; // the head goes on
        if (bare)
            return answered(r, 400);
        if (end == at)
            return complete(r, facts, parts.target, end + k_crlf.size(), http11);
        if (!read_header(text.substr(at, end - at), &facts))
            return answered(r, 400);
        at = end + k_crlf.size();
    }
}

namespace {

bool starts_iequal(string_view text, string_view prefix)
{
    return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

} // namespace

bool http_browser_header(const uint8_t *data, uint64_t n, string_view *name)
{
    constexpr string_view origin = "Origin", fetch = "Sec-Fetch-";
    string_view text(reinterpret_cast<const char *>(data), size_t(n));
    for (size_t lf = text.find('\n'); lf != string_view::npos; lf = text.find('\n', lf + 1)) {
        string_view line = text.substr(lf + 1);
        size_t end = 0;
        if (starts_iequal(line, origin))
            end = origin.size();
        else if (starts_iequal(line, fetch))
            for (end = fetch.size(); end < line.size() && is_token_char(line[end]);)
                end++;
        bool named = end > 0 && end != fetch.size(); // "Sec-Fetch-" alone names none
        if (named && end < line.size() && line[end] == ':') {
            *name = line.substr(0, end);
            return true;
        }
    }
    return false;
}

const char *http_reason(uint16_t status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

namespace {

// Answers other than the page: a line of text, and nothing to run.
constexpr char k_text_type[] = "text/plain; charset=utf-8";
constexpr char k_text_csp[] = "default-src 'none'; frame-ancestors 'none'";

struct error_text {
    uint16_t status;
    string_view text;
};
constexpr error_text k_error_texts[] = {
    {400, "400 Bad Request\n"},
    {404, "404 Not Found\n"},
    {405, "405 Method Not Allowed\n"},
    {408, "408 Request Timeout\n"},
    {414, "414 URI Too Long\n"},
    {431, "431 Request Header Fields Too Large\n"},
    {505, "505 HTTP Version Not Supported\n"},
};
constexpr string_view k_other_error = "Error\n";

} // namespace

http_body http_answer_body(uint16_t status, const page_file &page)
{
    if (status == 200)
        return {page.data, page.size, page.content_type, page.csp};
    string_view text = k_other_error;
    for (const error_text &e : k_error_texts)
        if (e.status == status)
            text = e.text;
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size(), k_text_type, k_text_csp};
}

uint64_t http_answer_head(char *out, uint64_t size, uint16_t status, const http_body &body,
                          const char *allow)
{
    bool allow_line = status == 405 && allow;
    int n = snprintf(out, size_t(size),
                     "HTTP/1.1 %u %s\r\n"
                     "Content-Type: %s\r\n"
                     "Content-Length: %llu\r\n"
                     "Cache-Control: no-store\r\n"
                     "Content-Security-Policy: %s\r\n"
                     "X-Frame-Options: DENY\r\n"
                     "X-Content-Type-Options: nosniff\r\n"
                     "Referrer-Policy: no-referrer\r\n"
                     "%s%s%s"
                     "Connection: close\r\n"
                     "\r\n",
                     unsigned(status), http_reason(status), body.content_type,
                     static_cast<unsigned long long>(body.size), body.csp,
                     allow_line ? "Allow: " : "", allow_line ? allow : "", allow_line ? "\r\n" : "");
    if (n < 0 || uint64_t(n) >= size)
        return 0;
    return uint64_t(n);
}
