// The Origin of an upgrade request and the list of allowed origins: which
// header line gives the value, what the list lets in, and which texts are
// origins at all.
#include <gtest/gtest.h>

#include <string>

#include "websocket/handshake.h"
#include "websocket/origin.h"

namespace {

struct header_case {
    const char *name;
    std::string request;
    const char *header;
    const char *value; // null: not found
};

const header_case header_cases[] = {
    {"Plain", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a.example\r\n\r\n", "Origin",
     "http://a.example"},
    {"NameCaseBlind", "GET / HTTP/1.1\r\norigin: http://a.example\r\n\r\n", "Origin",
     "http://a.example"},
    {"UpperCase", "GET / HTTP/1.1\r\nORIGIN:http://a.example\r\n\r\n", "Origin", "http://a.example"},
    {"BlanksAround", "GET / HTTP/1.1\r\nOrigin: \t http://a.example \t\r\n\r\n", "Origin",
     "http://a.example"},
    {"FirstOfTwo", "GET / HTTP/1.1\r\nOrigin: http://one\r\nOrigin: http://two\r\n\r\n", "Origin",
     "http://one"},
    {"EmptyValue", "GET / HTTP/1.1\r\nOrigin:\r\n\r\n", "Origin", ""},
    {"BareLineFeeds", "GET / HTTP/1.1\nOrigin: http://lf\n\n", "Origin", "http://lf"},
    {"LastLineUnended", "GET / HTTP/1.1\r\nOrigin: http://end", "Origin", "http://end"},
    {"Absent", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "Origin", nullptr},
    // Only a whole header name on a header line counts.
    {"OtherHeaderEndsSo", "GET / HTTP/1.1\r\nX-Origin: http://x\r\n\r\n", "Origin", nullptr},
    {"ValueNamesIt", "GET / HTTP/1.1\r\nReferer: Origin: http://x\r\n\r\n", "Origin", nullptr},
    {"LegacyHeaderIsAnother", "GET / HTTP/1.1\r\nSec-WebSocket-Origin: http://x\r\n\r\n", "Origin",
     nullptr},
    {"InTheRequestLine", "GET /Origin: HTTP/1.1\r\n\r\n", "Origin", nullptr},
    {"AfterTheBlankLine", "GET / HTTP/1.1\r\n\r\nOrigin: http://body\r\n", "Origin", nullptr},
    {"NoLineEndAtAll", "Origin: http://x", "Origin", nullptr},
    {"BlankBeforeColon", "GET / HTTP/1.1\r\nOrigin : http://x\r\n\r\n", "Origin", nullptr},
};

class HeaderValue : public testing::TestWithParam<header_case> {};

TEST_P(HeaderValue, FoundOnAHeaderLineOrNot)
{
    const header_case &tc = GetParam();
    std::string_view value = "untouched";
    bool found = ws_header_value(tc.request.data(), tc.request.size(), tc.header, &value);
    EXPECT_EQ(found, tc.value != nullptr);
    if (tc.value) {
        EXPECT_EQ(value, tc.value);
    } else {
        EXPECT_EQ(value, "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderValue, testing::ValuesIn(header_cases),
                         [](const testing::TestParamInfo<header_case> &info) {
                             return std::string(info.param.name);
                         });

// The value never reaches past the request, however it is cut: the request
// handed over in a buffer of exactly each length.
TEST(HeaderValue, EveryCutOfTheRequestStaysInside)
{
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a.example\r\n\r\n";
    for (size_t n = 0; n <= request.size(); ++n) {
        std::string cut = request.substr(0, n);
        std::string_view value;
        if (ws_header_value(cut.data(), cut.size(), "Origin", &value)) {
            EXPECT_GE(value.data(), cut.data());
            EXPECT_LE(value.data() + value.size(), cut.data() + cut.size());
            EXPECT_EQ(std::string(value), std::string("http://a.example").substr(0, value.size()));
        }
    }
}

TEST(OriginList, ExactOriginsBlindToCase)
{
    ws_origin_list list;
    list.origins[list.count++] = "https://Device.example";
    list.origins[list.count++] = "http://127.0.0.1:8000/";
    list.origins[list.count++] = "null";
    EXPECT_TRUE(list.allows("https://device.example"));
    EXPECT_TRUE(list.allows("HTTPS://DEVICE.EXAMPLE"));
    EXPECT_TRUE(list.allows("http://127.0.0.1:8000"));
    EXPECT_TRUE(list.allows("null"));
    EXPECT_FALSE(list.allows("http://device.example")) << "another scheme";
    EXPECT_FALSE(list.allows("https://device.example:443")) << "another spelling of the port";
    EXPECT_FALSE(list.allows("https://device.example.evil.example"));
    EXPECT_FALSE(list.allows("https://evil.example/https://device.example"));
    EXPECT_FALSE(list.allows("http://127.0.0.1:80001"));
    EXPECT_FALSE(list.allows("http://127.0.0.1:8000/"))
        << "a browser never sends the slash; the listed one is dropped, not added";
    EXPECT_FALSE(list.allows(""));
    ws_origin_list none;
    EXPECT_FALSE(none.allows("https://device.example"));
}

TEST(OriginList, WhatIsAnOrigin)
{
    for (const char *ok : {"https://device.example", "http://127.0.0.1:8000", "http://[::1]:8080",
                           "http://x/", "null", "NULL", "chrome-extension://abcdef"})
        EXPECT_TRUE(ws_origin_valid(ok)) << ok;
    for (const char *bad : {"", "device.example", "://x", "http://", "http:///",
                            "http://x/path", "http://x//", "http://a b", "http://x\t",
                            "http://\x7f", "http://caf\xc3\xa9"})
        EXPECT_FALSE(ws_origin_valid(bad)) << bad;
}

} // namespace
