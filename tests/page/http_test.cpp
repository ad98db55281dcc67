// HTTP requests to the port and their answers: a table of requests with the
// verdict each gets, every one also fed split at every byte (a verdict,
// once given, never changes, and none comes before its bytes do); the
// openings of connections that are or are not an HTTP request line, fed
// the same way; the headers only browsers send; and the heads of the
// answers. Bytes are handed over in buffers of exactly their length, so a
// sanitizer build sees any read past them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "page/http.h"

namespace {

using namespace std::string_literals;

constexpr auto incomplete = http_read::incomplete;
constexpr auto not_http = http_read::not_http;
constexpr auto upgrade = http_read::upgrade;
constexpr auto answer = http_read::answer;

struct request_case {
    const char *name;
    std::string bytes;
    http_read what;
    uint16_t status;   // for answer
    bool head;
    bool request_line;
    std::string shown; // "METHOD target" as the log line shows them
};

http_request read_copy(const std::string &bytes)
{
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    return http_read_request(copy.data(), copy.size());
}

const std::string host = "Host: 127.0.0.1:8081\r\n";
const std::string browser_get = "GET / HTTP/1.1\r\n" + host +
                                "Connection: keep-alive\r\n"
                                "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0\r\n"
                                "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8\r\n"
                                "Accept-Encoding: gzip, deflate\r\n"
                                "Accept-Language: en-US,en;q=0.9\r\n\r\n";
const std::string ws_upgrade = "GET / HTTP/1.1\r\n" + host +
                               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Protocol: serbridge.console\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n";

// A form's POST as Chromium sends it to another site's port (text/plain:
// the body is the form's text as it stands).
const std::string form_post = "POST / HTTP/1.1\r\n" + host +
                              "Connection: keep-alive\r\n"
                              "Content-Length: 12\r\n"
                              "Cache-Control: max-age=0\r\n"
                              "Origin: null\r\n"
                              "Content-Type: text/plain\r\n"
                              "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0\r\n"
                              "Accept: text/html,*/*;q=0.8\r\n\r\n"
                              "x=\rreboot\r\n\r\n";

const request_case cases[] = {
    {"BrowserGet", browser_get, answer, 200, false, true, "GET /"},
    {"Head", "HEAD / HTTP/1.1\r\n" + host + "\r\n", answer, 200, true, true, "HEAD /"},
    {"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", answer, 200, false, true, "GET /"},
    {"Query", "GET /?reload=1 HTTP/1.1\r\n" + host + "\r\n", answer, 200, false, true,
     "GET /?reload=1"},
    {"AbsoluteForm", "GET http://127.0.0.1:8081/ HTTP/1.1\r\n" + host + "\r\n", answer, 200,
     false, true, "GET http://127.0.0.1:8081/"},
    {"AbsoluteFormWithoutPath", "GET HTTPS://device HTTP/1.1\r\n" + host + "\r\n", answer, 200,
     false, true, "GET HTTPS://device"},
    {"HeaderNamesInAnyCase", "GET / HTTP/1.1\r\nhOsT: x\r\n\r\n", answer, 200, false, true,
     "GET /"},
    {"ValuesWithHighBytes", "GET / HTTP/1.1\r\n" + host + "X-Name: caf\xC3\xA9\r\n\r\n", answer,
     200, false, true, "GET /"},
    {"OtherPath", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", answer, 404, false, true,
     "GET /index.html"},
    {"Favicon", "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n", answer, 404, false, true,
     "GET /favicon.ico"},
    {"HeadOfOtherPath", "HEAD /x HTTP/1.1\r\n" + host + "\r\n", answer, 404, true, true,
     "HEAD /x"},
    {"DoubleSlash", "GET // HTTP/1.1\r\n" + host + "\r\n", answer, 404, false, true, "GET //"},
    {"Upgrade", ws_upgrade, upgrade, 0, false, true, "GET /"},
    {"UpgradeHeaderAlone", "GET /chat HTTP/1.1\r\n" + host + "upgrade: h2c\r\n\r\n", upgrade, 0,
     false, true, "GET /chat"},
    {"Hixie76Key1", "GET / HTTP/1.1\r\n" + host + "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n\r\n",
     upgrade, 0, false, true, "GET /"},
    {"HeadIsNeverAnUpgrade", "HEAD / HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n\r\n", answer,
     200, true, true, "HEAD /"},
    {"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", answer, 400, false, true, "GET /"},
    {"TwoHosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", answer, 400, false, true, "GET /"},
    {"FoldedHeader", "GET / HTTP/1.1\r\n" + host + "X: a\r\n  b\r\n\r\n", answer, 400, false,
     true, "GET /"},
    {"HeaderWithoutColon", "GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", answer, 400, false,
     true, "GET /"},
    {"EmptyHeaderName", "GET / HTTP/1.1\r\n" + host + ": x\r\n\r\n", answer, 400, false, true,
     "GET /"},
    {"SpaceInHeaderName", "GET / HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n", answer, 400,
     false, true, "GET /"},
    {"NulInValue", "GET / HTTP/1.1\r\n" + host + "X: a\0b\r\n\r\n"s, answer, 400, false, true,
     "GET /"},
    {"LoneCrInValue", "GET / HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n", answer, 400, false, true,
     "GET /"},
    {"BareLfEndsAHeader", "GET / HTTP/1.1\r\nX: a\nHost: x\r\n\r\n", answer, 400, false, true,
     "GET /"},
    {"SpaceInTarget", "GET /a b HTTP/1.1\r\n" + host + "\r\n", answer, 400, false, true,
     "GET /a b"},
    {"ControlByteInTarget", "GET /\x01 HTTP/1.1\r\n" + host + "\r\n", answer, 400, false, true,
     "GET /?"},
    {"AsteriskTarget", "GET * HTTP/1.1\r\n" + host + "\r\n", answer, 400, false, true, "GET *"},
    {"RelativeTarget", "GET index.html HTTP/1.1\r\n" + host + "\r\n", answer, 400, false, true,
     "GET index.html"},
    {"Http20", "GET / HTTP/2.0\r\n" + host + "\r\n", answer, 505, false, true, "GET /"},
    {"Http09Line", "GET / HTTP/0.9\r\n\r\n", answer, 505, false, true, "GET /"},
    {"NoVersion", "GET /\r\n\r\n", not_http, 0, false, false, ""},
    {"NotAVersion", "GET / HTTQ/1.1\r\n" + host + "\r\n", not_http, 0, false, false, ""},
    {"VersionTooLong", "GET / HTTP/1.10\r\n" + host + "\r\n", answer, 400, false, true, "GET /"},
    {"Garbage", "GET \x00\x01\xfe\xff garbage \x80\x81\r\n\r\n"s, not_http, 0, false, false, ""},
    {"BareLfRequestLine", "GET / HTTP/1.1\n" + host + "\r\n", answer, 400, false, true, "GET /"},
    {"LoneCrRequestLine", "POST / HTTP/1.1\rX\n" + host + "\r\n", answer, 400, false, true,
     "POST /"},
    {"OtherMethod", "GETS / HTTP/1.1\r\n" + host + "\r\n", answer, 405, false, true, "GETS /"},
    {"FormPost", form_post, answer, 405, false, true, "POST /"},
    {"Put", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", answer, 405, false, true,
     "PUT /x"},
    {"Preflight", "OPTIONS / HTTP/1.1\r\n" + host + "Origin: http://a.example\r\n"
     "Access-Control-Request-Method: PUT\r\n\r\n", answer, 405, false, true, "OPTIONS /"},
    {"Connect", "CONNECT 127.0.0.1:8081 HTTP/1.1\r\n" + host + "\r\n", answer, 405, false, true,
     "CONNECT 127.0.0.1:8081"},
    {"LowerCaseGet", "get / HTTP/1.1\r\n" + host + "\r\n", answer, 405, false, true, "get /"},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", answer, 505, false, true, "PRI *"},
    {"PostOfAnotherVersion", "POST / HTTP/3.0\r\n" + host + "\r\n", answer, 505, false, true,
     "POST /"},
    {"PostWithABlankInTarget", "POST /a b HTTP/1.1\r\n" + host + "\r\n", answer, 400, false,
     true, "POST /a b"},
    {"NoTarget", "POST HTTP/1.1\r\n" + host + "\r\n", answer, 400, false, true, "POST "},
    {"LongestMethod", std::string(32, 'M') + " / HTTP/1.1\r\n" + host + "\r\n", answer, 405, false,
     true, std::string(16, 'M') + " /"},
    {"MethodTooLong", std::string(33, 'M') + " / HTTP/1.1\r\n" + host + "\r\n", not_http, 0, false,
     false, ""},
    {"MethodNoToken", "PO(ST / HTTP/1.1\r\n" + host + "\r\n", not_http, 0, false, false, ""},
    {"TypedLine", "ls -l /tmp\r\n", not_http, 0, false, false, ""},
    {"Unfinished", "GET / HTTP/1.1\r\n" + host + "Accept: */*\r\n", incomplete, 0, false, true,
     "GET /"},
    {"UnfinishedRequestLine", "GET /some/long/path HTTP/1.", incomplete, 0, false, false, ""},
    {"Nothing", "", incomplete, 0, false, false, ""},
};

std::string shown(const http_request &r)
{
    return r.request_line ? std::string(r.method) + " " + r.target : "";
}

class Requests : public testing::TestWithParam<request_case> {};

TEST_P(Requests, GetTheirVerdict)
{
    const request_case &c = GetParam();
    http_request r = read_copy(c.bytes);
    EXPECT_EQ(r.what, c.what);
    if (c.what == answer) {
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(r.head, c.head);
    EXPECT_EQ(r.request_line, c.request_line);
    EXPECT_EQ(shown(r), c.shown);
    if (c.what == upgrade || (c.what == answer && (c.status == 200 || c.status == 404))) {
        EXPECT_EQ(r.length, c.bytes.size());
    }
}

// Each prefix, as a read that has brought that much, gives no verdict or
// the whole request's; once given, it stays. A verdict that needs the blank
// line never comes before it.
TEST_P(Requests, SplitAtEveryByte)
{
    const request_case &c = GetParam();
    http_request whole = read_copy(c.bytes);
    size_t blank = c.bytes.find("\r\n\r\n");
    bool decided = false;
    for (size_t k = 0; k <= c.bytes.size(); ++k) {
        http_request r = read_copy(c.bytes.substr(0, k));
        if (r.what == incomplete) {
            EXPECT_FALSE(decided) << "a verdict went back at " << k;
            continue;
        }
        decided = true;
        EXPECT_EQ(r.what, whole.what) << "at " << k;
        EXPECT_EQ(r.status, whole.status) << "at " << k;
        if (r.what == upgrade || (r.what == answer && r.length > 0)) {
            EXPECT_GE(k, blank + 4) << "a verdict before the blank line at " << k;
        }
    }
}

// Bytes behind the head (the first frames of a client, a hixie-76 body)
// change nothing.
TEST_P(Requests, BytesBehindTheHeadChangeNothing)
{
    const request_case &c = GetParam();
    if (c.what == incomplete)
        return;
    http_request r = read_copy(c.bytes + "\x81\x85\x00\x00\x00\x00hello\r\n\r\n");
    EXPECT_EQ(r.what, c.what);
    EXPECT_EQ(r.status, read_copy(c.bytes).status);
}

INSTANTIATE_TEST_SUITE_P(Table, Requests, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Requests, LogTextIsPrintableAndCut)
{
    std::string target = "/" + std::string(200, 'a') + "\x1b[31m";
    http_request r = read_copy("GET " + target + " HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(std::string(r.target), target.substr(0, k_http_target_shown));
    http_request esc = read_copy("GET /\x1b[2J HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_STREQ(esc.target, "/?[2J");
    EXPECT_EQ(esc.status, 400);
}

// ---- the opening of a connection: an HTTP request line or not ----

struct opening_case {
    const char *name;
    std::string bytes;
    http_opening verdict;
};

constexpr auto no = http_opening::no;
constexpr auto maybe = http_opening::maybe;
constexpr auto yes = http_opening::yes;

const opening_case openings[] = {
    {"Nothing", "", maybe},
    {"MethodSoFar", "POS", maybe},
    {"LineSoFar", "POST /form?a=1 HTTP/1.1", maybe},
    {"TextSoFar", "hello world", maybe},
    {"LongestMethodSoFar", std::string(32, 'A'), maybe},
    {"FormPost", form_post, yes},
    {"EndedByCrAlone", "POST / HTTP/1.1\r", yes},
    {"EndedByBareLf", "PUT / HTTP/1.1\n", yes},
    {"LowerCaseGet", "get / HTTP/1.1\r\n", yes},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", yes},
    {"Options", "OPTIONS * HTTP/1.1\r\n", yes},
    {"Connect", "CONNECT 127.0.0.1:8081 HTTP/1.1\r\n", yes},
    {"BlankInTarget", "POST /a b HTTP/1.1\r\n", yes},
    {"NoTarget", "POST HTTP/1.1\r\n", yes},
    {"BadVersion", "POST / HTTP/x\r\n", yes},
    {"ModemCommand", "AT+CGMI\r", no},
    {"TypedLine", "hello world\r\n", no},
    {"ShellLine", "ls -l /tmp\n", no},
    {"LineWithoutBlank", "status\r\n", no},
    {"TlsHello", "\x16\x03\x01\x02\x00\x01", no},
    {"TelnetCommand", "\xff\xfb\x01", no},
    {"Json", "{\"a\":1}", no},
    {"BlankFirst", " / HTTP/1.1\r\n", no},
    {"TabAfterMethod", "POST\t/ HTTP/1.1\r\n", no},
    {"ControlByteInTarget", "POST /\x01 HTTP/1.1\r\n", no},
    {"HighByteInTarget", "POST /caf\xc3\xa9 HTTP/1.1\r\n", no},
    {"MethodTooLong", std::string(33, 'A'), no},
    {"NulAfterMethod", "POST \0"s, no},
};

http_opening opening_of(const std::string &bytes)
{
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    return http_opens_request(copy.data(), copy.size());
}

class Openings : public testing::TestWithParam<opening_case> {};

// Every prefix gives maybe or the whole verdict, and once given it stays;
// a whole request line is never read as no HTTP request.
TEST_P(Openings, SplitAtEveryByte)
{
    const opening_case &c = GetParam();
    EXPECT_EQ(opening_of(c.bytes), c.verdict);
    bool decided = false;
    for (size_t k = 0; k <= c.bytes.size(); ++k) {
        http_opening v = opening_of(c.bytes.substr(0, k));
        if (v == maybe) {
            EXPECT_FALSE(decided) << "a verdict went back at " << k;
            continue;
        }
        decided = true;
        EXPECT_EQ(v, c.verdict) << "at " << k;
    }
    if (c.verdict == yes) {
        EXPECT_NE(read_copy(c.bytes + "\n").what, not_http);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Openings, testing::ValuesIn(openings),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- headers only a web browser sends ----

struct browser_case {
    const char *name;
    std::string bytes;
    const char *header; // the name found, or null for none
};

const browser_case browser_cases[] = {
    {"FormPost", form_post, "Origin"},
    {"FetchMetadata", "GET / HTTP/1.1\r\nHost: h\r\nSec-Fetch-Site: cross-site\r\n\r\n",
     "Sec-Fetch-Site"},
    {"LowerCase", "POST / HTTP/1.1\r\norigin: https://a.example\r\n", "origin"},
    {"AfterABareLf", "x\nSEC-FETCH-MODE:no-cors", "SEC-FETCH-MODE"},
    {"LastBytes", "data\r\nOrigin:", "Origin"},
    {"ScriptedClient", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", nullptr},
    {"AtTheVeryStart", "Origin: x\r\n", nullptr},
    {"OtherName", "x\r\nX-Origin: y\r\nOriginal: z\r\n", nullptr},
    {"BlankBeforeColon", "x\r\nOrigin : y\r\n", nullptr},
    {"FetchPrefixAlone", "x\r\nSec-Fetch-: y\r\n", nullptr},
    {"NotAtALineStart", "x Origin: y\r\n", nullptr},
    {"NameCutShort", "x\r\nOrig", nullptr},
};

class BrowserHeaders : public testing::TestWithParam<browser_case> {};

TEST_P(BrowserHeaders, AreFoundAtALineStart)
{
    const browser_case &c = GetParam();
    std::vector<uint8_t> copy(c.bytes.begin(), c.bytes.end());
    std::string_view name;
    bool found = http_browser_header(copy.data(), copy.size(), &name);
    EXPECT_EQ(found, c.header != nullptr);
    if (found && c.header) {
        EXPECT_EQ(name, c.header);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BrowserHeaders, testing::ValuesIn(browser_cases),
                         [](const auto &info) { return std::string(info.param.name); });

const uint8_t page_bytes[] = "<!DOCTYPE html><title>t</title>";
const page_file test_page = {page_bytes, sizeof page_bytes - 1, "text/html; charset=utf-8",
                             "default-src 'none'; script-src 'sha256-abc='"};

std::string head_of(uint16_t status, const char *allow = "GET, HEAD")
{
    http_body body = http_answer_body(status, test_page);
    char out[1024];
    memset(out, 0x55, sizeof out);
    uint64_t n = http_answer_head(out, sizeof out, status, body, allow);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(out[n], 0); // terminated behind its length
    return std::string(out, n);
}

TEST(Answers, PageHead)
{
    EXPECT_EQ(head_of(200), "HTTP/1.1 200 OK\r\n"
                            "Content-Type: text/html; charset=utf-8\r\n"
                            "Content-Length: 31\r\n"
                            "Cache-Control: no-store\r\n"
                            "Content-Security-Policy: default-src 'none'; script-src 'sha256-abc='\r\n"
                            "X-Frame-Options: DENY\r\n"
                            "X-Content-Type-Options: nosniff\r\n"
                            "Referrer-Policy: no-referrer\r\n"
                            "Connection: close\r\n"
                            "\r\n");
    http_body body = http_answer_body(200, test_page);
    EXPECT_EQ(body.data, test_page.data);
    EXPECT_EQ(body.size, test_page.size);
}

TEST(Answers, ErrorsCarryATextAndNothingToRun)
{
    const std::pair<uint16_t, std::string> statuses[] = {
        {400, "400 Bad Request\n"},
        {404, "404 Not Found\n"},
        {405, "405 Method Not Allowed\n"},
        {408, "408 Request Timeout\n"},
        {414, "414 URI Too Long\n"},
        {431, "431 Request Header Fields Too Large\n"},
        {505, "505 HTTP Version Not Supported\n"},
        {500, "Error\n"},
    };
    for (const auto &[status, text] : statuses) {
        http_body body = http_answer_body(status, test_page);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(body.data), body.size), text);
        std::string head = head_of(status);
        std::string line = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
        EXPECT_EQ(head.substr(0, line.size()), line);
        EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(text.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'none'; "
                            "frame-ancestors 'none'\r\n"),
                  std::string::npos);
        EXPECT_NE(head.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
        // Only a 405 names the methods allowed.
        EXPECT_EQ(head.find("\r\nAllow: ") != std::string::npos, status == 405) << status;
    }
}

TEST(Answers, MethodNotAllowedNamesTheMethodsServed)
{
    EXPECT_NE(head_of(405).find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_NE(head_of(405, "GET").find("\r\nAllow: GET\r\n"), std::string::npos);
}

TEST(Answers, HeadThatDoesNotFitIsNotWritten)
{
    http_body body = http_answer_body(200, test_page);
    char out[1024];
    uint64_t whole = http_answer_head(out, sizeof out, 200, body, nullptr);
    ASSERT_GT(whole, 0u);
    EXPECT_EQ(http_answer_head(out, whole, 200, body, nullptr), 0u); // no room for the terminator
    EXPECT_EQ(http_answer_head(out, whole + 1, 200, body, nullptr), whole);
    EXPECT_LE(whole, http_answer_head_max(strlen(test_page.csp)));
}

} // namespace
