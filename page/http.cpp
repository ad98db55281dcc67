// Requests for the console page and the heads of their answers. A request
// is read line by line as far as its bytes go: the request line decides
// whether the connection speaks HTTP at all and what it asks for, the
// header lines whether it is a WebSocket opening, and the blank line ends
// it. Nothing here keeps state between calls: a caller hands the whole
// start of the connection in again as more bytes arrive.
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

// Reads the request line, the text before its CR LF. Sets the method,
// target and request_line fields and *target; returns false when it is no
// HTTP/1.x request line at all. r->status becomes the verdict the line
// alone gives: 0 (the headers decide), 400 or 505.
bool read_request_line(string_view line, http_request *r, string_view *target_out)
{
    size_t method_end = line.find(' ');
    size_t version_at = line.rfind(' ');
    if (method_end == string_view::npos || version_at == method_end)
        return false;
    string_view method = line.substr(0, method_end);
    string_view target = line.substr(method_end + 1, version_at - method_end - 1);
    string_view version = line.substr(version_at + 1);
    if (method != "GET" && method != "HEAD")
        return false;
    if (version.size() != k_http_slash.size() + 3 || version.substr(0, 5) != k_http_slash ||
        !is_digit(version[5]) || version[6] != '.' || !is_digit(version[7]))
        return false;
    r->request_line = true;
    r->head = method == "HEAD";
    *target_out = target;
    shown(method, r->method, sizeof r->method);
    shown(target, r->target, sizeof r->target);
    bool visible = !target.empty();
    for (char c : target)
        visible = visible && is_visible(c);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        r->status = 505;
    else
        r->status = visible ? 0 : 400;
    return true;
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

http_request http_read_request(const uint8_t *data, uint64_t n)
{
    string_view text(reinterpret_cast<const char *>(data), size_t(n));
    http_request r;
    bool bare = false;
    size_t end = line_end(text, 0, &bare);
    if (end == string_view::npos)
        return r;
    string_view target;
    if (bare || !read_request_line(text.substr(0, end), &r, &target)) {
        r.what = http_read::not_http;
        return r;
    }
    if (r.status != 0)
        return answered(r, r.status);
    bool http11 = text.substr(0, end).ends_with("HTTP/1.1");
    header_facts facts;
    for (size_t at = end + k_crlf.size();;) {
        end = line_end(text, at, &bare);
        if (end == string_view::npos)
            return r; // the head goes on
        if (bare)
            return answered(r, 400);
        if (end == at)
            return complete(r, facts, target, end + k_crlf.size(), http11);
        if (!read_header(text.substr(at, end - at), &facts))
            return answered(r, 400);
        at = end + k_crlf.size();
    }
}

const char *http_reason(uint16_t status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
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
    {408, "408 Request Timeout\n"},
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

uint64_t http_answer_head(char *out, uint64_t size, uint16_t status, const http_body &body)
{
    int n = snprintf(out, size_t(size),
                     "HTTP/1.1 %u %s\r\n"
                     "Content-Type: %s\r\n"
                     "Content-Length: %llu\r\n"
                     "Cache-Control: no-store\r\n"
                     "Content-Security-Policy: %s\r\n"
                     "X-Frame-Options: DENY\r\n"
                     "X-Content-Type-Options: nosniff\r\n"
                     "Referrer-Policy: no-referrer\r\n"
                     "Connection: close\r\n"
                     "\r\n",
                     unsigned(status), http_reason(status), body.content_type,
                     static_cast<unsigned long long>(body.size), body.csp);
    if (n < 0 || uint64_t(n) >= size)
        return 0;
    return uint64_t(n);
}
