// The opening handshake: Base64, when a request is complete, the RFC 6455
// answer with its protocol line, and the hixie-76 challenge, checked against
// the examples of RFC 6455 and of the hixie-76 draft. Requests are handed over
// in buffers of exactly their length, so a sanitizer build sees any read past it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/frame.h"
#include "websocket/handshake.h"

namespace {

using namespace std::string_literals;

struct answer {
    int64_t result;
    uint32_t version;
    std::string response; // result bytes, or empty
};

// Runs handshake on a copy of request that ends where the request ends.
answer answer_to(const std::string &request, uint32_t version = 0)
{
    std::vector<char> copy(request.begin(), request.end());
    std::vector<char> out(k_header_server_size, '\x55');
    K_CRYPT crypt;
    answer a{0, version, ""};
    a.result = handshake(crypt, a.version, copy.data(), copy.size(), out.data());
    if (a.result > 0)
        a.response.assign(out.data(), static_cast<size_t>(a.result));
    return a;
}

const std::string rfc_request = "GET /chat HTTP/1.1\r\n"
                                "Host: server.example.com\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Origin: http://example.com\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";

const std::string rfc_response = "HTTP/1.1 101 Switching Protocols\r\n"
                                 "Upgrade: WebSocket\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// The example of the hixie-76 draft, sections 1.3 and 5.2.
const std::string hixie_headers = "GET /demo HTTP/1.1\r\n"
                                  "Host: example.com\r\n"
                                  "Connection: Upgrade\r\n"
                                  "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                                  "Sec-WebSocket-Protocol: sample\r\n"
                                  "Upgrade: WebSocket\r\n"
                                  "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                  "Origin: http://example.com\r\n\r\n";
const std::string hixie_body = "^n:ds[4U";

std::string hixie_response(const std::string &origin, const std::string &host, const std::string &digest)
{
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
           "Upgrade: WebSocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Origin: " + origin + "\r\n"
           "Sec-WebSocket-Location: ws://" + host + "/\r\n"
           "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n" + digest;
}

// The hixie-76 answer computed here from the two key numbers and the body.
std::string md5_challenge(uint32_t n1, uint32_t n2, const std::string &body)
{
    uint8_t c[16];
    for (int i = 0; i < 4; i++) {
        c[i] = static_cast<uint8_t>(n1 >> (24 - 8 * i));
        c[4 + i] = static_cast<uint8_t>(n2 >> (24 - 8 * i));
    }
    memcpy(c + 8, body.data(), 8);
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(c, sizeof c, md, &n, EVP_md5(), nullptr), 1);
    return std::string(reinterpret_cast<char *>(md), n);
}

std::string hixie_request(const std::string &key1, const std::string &key2, const std::string &origin,
                          const std::string &host, const std::string &body)
{
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\nSec-WebSocket-Key1: " + key1 +
           "\r\nSec-WebSocket-Key2: " + key2 + "\r\nOrigin: " + origin + "\r\n\r\n" + body;
}

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"}, {"\0\0\0\0"s, "AAAAAA=="},
    };
    for (const auto &[in, out] : cases) {
        char text[16];
        memset(text, 'x', sizeof text);
        EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), text), out.size()) << out;
        EXPECT_EQ(std::string(text), out);
    }
}

TEST(Base64, NothingForNoLength)
{
    char text[4] = "xyz";
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("abc"), -3, text), 0u);
    EXPECT_STREQ(text, "");
}

TEST(Handshake, Rfc6455ExampleGivesItsAcceptValue)
{
    answer a = answer_to(rfc_request);
    EXPECT_EQ(a.version, 13u);
    EXPECT_EQ(a.result, 129);
    EXPECT_EQ(a.response, rfc_response);
}

TEST(Handshake, ResponseIsZeroTerminated)
{
    std::vector<char> out(k_header_server_size, '\x55');
    K_CRYPT crypt;
    uint32_t version = 0;
    ASSERT_EQ(handshake(crypt, version, rfc_request.data(), rfc_request.size(), out.data()), 129);
    EXPECT_EQ(out[129], '\0');
    EXPECT_EQ(crypt.txt_hashes, nullptr); // released after the digest
}

struct rfc_case {
    const char *name;
    std::string request;
    int64_t result;
    std::string response;
};

std::string with_line(const std::string &line)
{
    return rfc_request.substr(0, rfc_request.size() - 2) + line + "\r\n\r\n";
}

std::string protocol_response(const std::string &token)
{
    return rfc_response.substr(0, rfc_response.size() - 2) + "Sec-WebSocket-Protocol: " + token + "\r\n\r\n";
}

// The largest token that still gets its line: 129 + 27 + token < 2048.
const std::string long_token(2048 - 27 - 129 - 1, 'p');

const rfc_case rfc_cases[] = {
    {"ProtocolListNamesTheFirst", with_line("Sec-WebSocket-Protocol: chat, superchat"), 129 + 4 + 26,
     protocol_response("chat")},
    {"ProtocolSingle", with_line("Sec-WebSocket-Protocol:\tchat"), 129 + 4 + 26, protocol_response("chat")},
    {"ProtocolEmptyTakesTheNextLinesToken", with_line("Sec-WebSocket-Protocol:\r\nX-Next: value"),
     129 + 7 + 26, protocol_response("X-Next:")},
    {"ProtocolLongestThatFits", with_line("Sec-WebSocket-Protocol: " + long_token),
     static_cast<int64_t>(129 + long_token.size() + 26), protocol_response(long_token)},
    {"ProtocolTooLongIsLeftOut", with_line("Sec-WebSocket-Protocol: " + long_token + "p"), 129, rfc_response},
    {"KeyEndsAtAHighByte",
     "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\x80junk\r\n\r\n", 129, rfc_response},
    {"KeyAtTheVeryEnd", "Sec-WebSocket-Key:   dGhlIHNhbXBsZSBub25jZQ==", 129, rfc_response},
    {"BothGenerationsAnswerAsRfc6455",
     "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
     "Sec-WebSocket-Key2: 3 4\r\nOrigin: o\r\nHost: h\r\n\r\n12345678",
     129, rfc_response},
};

void PrintTo(const rfc_case &c, std::ostream *os) { *os << c.name; }

class Rfc6455Answer : public testing::TestWithParam<rfc_case> {};

TEST_P(Rfc6455Answer, MatchesTable)
{
    const rfc_case &tc = GetParam();
    answer a = answer_to(tc.request);
    EXPECT_EQ(a.version, 13u);
    EXPECT_EQ(a.result, tc.result);
    EXPECT_EQ(a.response, tc.response);
}

INSTANTIATE_TEST_SUITE_P(Handshake, Rfc6455Answer, testing::ValuesIn(rfc_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The protocol a session is told by is the one its answer names.
TEST(Handshake, FirstProtocolIsTheOneTheAnswerNames)
{
    const std::string line = "Sec-WebSocket-Protocol: ";
    for (const rfc_case &tc : rfc_cases) {
        size_t at = tc.response.find(line);
        if (at == std::string::npos)
            continue;
        at += line.size();
        std::string named = tc.response.substr(at, tc.response.find('\r', at) - at);
        std::vector<char> copy(tc.request.begin(), tc.request.end());
        EXPECT_EQ(ws_first_protocol(copy.data(), copy.size()), named) << tc.name;
    }
    const std::pair<std::string, std::string> cases[] = {
        {rfc_request, ""},
        {with_line("sec-websocket-protocol: serbridge.console"), "serbridge.console"},
        {with_line("Sec-WebSocket-Protocol: serbridge.console, chat"), "serbridge.console"},
        {with_line("Sec-WebSocket-Protocol: chat, serbridge.console"), "chat"},
        {with_line("Sec-WebSocket-Protocol: serbridge.consoles"), "serbridge.consoles"},
    };
    for (const auto &[request, first] : cases) {
        std::vector<char> copy(request.begin(), request.end());
        EXPECT_EQ(ws_first_protocol(copy.data(), copy.size()), first) << request;
    }
}

// Header names in any letter case, as proxies that lower-case them send
// them; the values keep their case.
std::string lower_case(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper_case(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Handshake, HeaderNamesInAnyCase)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    for (const std::string &name : {"sec-websocket-key:"s, "SEC-WEBSOCKET-KEY:"s, "sEc-WeBsOcKeT-kEy:"s}) {
        answer a = answer_to("GET / HTTP/1.1\r\nhost: h\r\n" + name + " " + key + "\r\n\r\n");
        EXPECT_EQ(a.version, 13u) << name;
        EXPECT_EQ(a.response, rfc_response) << name;
    }
    // Envoy's form: every name in lower case, the values as sent.
    answer a = answer_to("GET /chat HTTP/1.1\r\nhost: server.example.com\r\nupgrade: websocket\r\n"
                         "connection: Upgrade\r\nsec-websocket-key: " + key + "\r\n"
                         "sec-websocket-version: 13\r\nsec-websocket-protocol: Chat.V2, chat\r\n\r\n");
    EXPECT_EQ(a.version, 13u);
    EXPECT_EQ(a.response, protocol_response("Chat.V2"));
    // A key's value keeps its case: in another case it is another key.
    EXPECT_NE(answer_to("Sec-WebSocket-Key: " + lower_case(key) + "\r\n\r\n").response, rfc_response);
}

TEST(Hixie76, HeaderNamesInAnyCase)
{
    const std::string expected = hixie_response("http://Example.COM", "Example.com:8080",
                                                 md5_challenge(829309203, 259970620, hixie_body));
    const std::string key1 = "4 @1  46546xW%0l 1 5", key2 = "12998 5 Y3 1  .P00";
    for (auto recase : {lower_case, upper_case}) {
        std::string request = "GET /demo HTTP/1.1\r\n" + recase("Host: ") + "Example.com:8080\r\n" +
                              recase("Sec-WebSocket-Key1: ") + key1 + "\r\n" +
                              recase("Sec-WebSocket-Key2: ") + key2 + "\r\n" + recase("Origin: ") +
                              "http://Example.COM\r\n\r\n";
        std::vector<uint8_t> bytes(request.begin(), request.end());
        EXPECT_EQ(ws_request_length(bytes.data(), bytes.size()), 0u) << "waits for the body";
        answer a = answer_to(request + hixie_body);
        EXPECT_EQ(a.version, 8u);
        EXPECT_EQ(a.response, expected) << request;
    }
}

struct refusal_case {
    const char *name;
    std::string request;
    uint32_t version; // afterwards, starting from 0
};

const std::string origin_127(127, 'o');
const std::string digits_127(127, '1');

const refusal_case refusals[] = {
    {"PlainGet", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", 0},
    {"KeyNameBehindAZeroByte", "GET / HTTP/1.1\r\n\0Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"s, 0},
    {"HixieWithoutOrigin",
     "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678", 0},
    {"HixieWithoutHost",
     "GET / HTTP/1.1\r\nOrigin: o\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678", 0},
    {"HixieKey1WithoutBlank", hixie_request("12", "3 4", "o", "h", "12345678"), 0},
    {"HixieKey2WithoutBlank", hixie_request("1 2", "34", "o", "h", "12345678"), 0},
    {"HixieOriginTooLong", hixie_request("1 2", "3 4", origin_127 + "o", "h", "12345678"), 0},
    {"HixieHostTooLong", hixie_request("1 2", "3 4", "o", origin_127 + "h", "12345678"), 0},
    {"HixieDigitsTooLong", hixie_request(digits_127 + "1 ", "3 4", "o", "h", "12345678"), 0},
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class Refusal : public testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, NoResponse)
{
    answer a = answer_to(GetParam().request);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.version, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(Handshake, Refusal, testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Handshake, HashFailureRefuses)
{
    // No provider offers what this property asks for, so every fetch fails.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=absent"), 1);
    testing::internal::CaptureStdout();
    answer rfc = answer_to(rfc_request);
    answer hixie = answer_to(hixie_headers + hixie_body);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    EXPECT_EQ(rfc.result, 0);
    EXPECT_EQ(rfc.version, 13u);
    EXPECT_EQ(hixie.result, 0);
    EXPECT_EQ(hixie.version, 8u);
    const std::string label = "BCryptOpenAlgorithmProvider(&h_prov, K_CRYPT_ALG_ID[alg_id], NULL, flags)\n";
    size_t first = out.find(label);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(label, first + 1), std::string::npos) << out;
}

TEST(Hixie76, DraftExampleGivesItsAnswer)
{
    answer a = answer_to(hixie_headers + hixie_body);
    std::string expected = hixie_response("http://example.com", "example.com", "8jKS'y:G*Co,Wxa-");
    EXPECT_EQ(a.version, 8u);
    EXPECT_EQ(a.result, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(a.response, expected);
}

TEST(Hixie76, LongestValuesFit)
{
    std::string key1 = digits_127.substr(0, 120) + " " + digits_127.substr(0, 7);
    answer a = answer_to(hixie_request(key1, "3 4", origin_127, origin_127, "abcdefgh"));
    ASSERT_GT(a.result, 0);
    EXPECT_EQ(a.response, hixie_response(origin_127, origin_127, md5_challenge(UINT32_MAX, 34, "abcdefgh")));
}

TEST(Hixie76, KeyNumbersFromDigitsAndBlanks)
{
    struct key_case {
        std::string key;
        uint32_t number;
    };
    const key_case cases[] = {
        {"1 0 0", 50},                     // 100 / 2
        {"7 ", 7},                         // a trailing blank counts
        {"x   ", 0},                       // no digits reads as 0
        {"4294967295 ", 4294967295u},      // the largest number
        {"99999999999 9 ", 2147483647u},   // above it reads as the largest
        {"1\t2 3", 123},                   // a tab is no blank
        {"5 5 5 5 5 5 5 5 5 5", 477218588}, // 5555555555 reads as the largest, / 9
    };
    for (const auto &[key, number] : cases) {
        answer a = answer_to(hixie_request(key, "3 4", "o", "h", "ABCDEFGH"));
        EXPECT_EQ(a.response, hixie_response("o", "h", md5_challenge(number, 34, "ABCDEFGH"))) << key;
    }
}

TEST(Hixie76, ZeroBytesOfTheDigestAreSent)
{
    // Find a body whose answer holds a zero byte; about one in sixteen does.
    for (int i = 0; i < 1000; i++) {
        std::string body = "body" + std::to_string(1000 + i);
        std::string digest = md5_challenge(1, 34, body);
        if (digest.find('\0') == std::string::npos)
            continue;
        answer a = answer_to(hixie_request("1 ", "3 4", "o", "h", body));
        std::string expected = hixie_response("o", "h", digest);
        EXPECT_EQ(a.result, static_cast<int64_t>(expected.size()));
        EXPECT_EQ(a.response, expected);
        return;
    }
    FAIL() << "no digest with a zero byte found";
}

TEST(Hixie76, MissingBodyTakesTheLastBytesThatArrived)
{
    answer a = answer_to(hixie_headers);
    std::string tail = hixie_headers.substr(hixie_headers.size() - 8);
    EXPECT_EQ(a.response, hixie_response("http://example.com", "example.com",
                                         md5_challenge(829309203, 259970620, tail)));
}

struct length_case {
    const char *name;
    std::string data;
    uint64_t length;
};

const length_case lengths[] = {
    {"Empty", "", 0},
    {"NoBlankLineYet", "GET / HTTP/1.1\r\nHost: h\r\n", 0},
    {"BlankLineCut", "GET / HTTP/1.1\r\nHost: h\r\n\r", 0},
    {"Complete", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 27},
    {"FramesBehindStayOut", "GET / HTTP/1.1\r\nHost: h\r\n\r\n\x81\x80", 27},
    {"HixieWithoutBody", "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\n\r\n", 0},
    {"HixieSevenBodyBytes", "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\n\r\n1234567", 0},
    {"HixieWithBody", "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\n\r\n12345678", 51},
    {"HixieFramesBehindStayOut", "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\n\r\n12345678\0a\xFF"s, 51},
    {"BothGenerationsHaveNoBody",
     "GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key: k\r\n\r\n", 65},
    {"Key1InTheBodyDoesNotCount", "GET / HTTP/1.1\r\n\r\nSec-WebSocket-Key1:", 18},
    {"LowerCaseKeyHasNoBody", "GET / HTTP/1.1\r\nsec-websocket-key1: 1 2\r\nsec-websocket-key: k\r\n\r\n",
     65},
    {"LowerCaseHixieWaitsForItsBody", "GET / HTTP/1.1\r\nsec-websocket-key1: 1 2\r\n\r\n1234567", 0},
};

void PrintTo(const length_case &c, std::ostream *os) { *os << c.name; }

class RequestLength : public testing::TestWithParam<length_case> {};

TEST_P(RequestLength, MatchesTable)
{
    const length_case &tc = GetParam();
    std::vector<uint8_t> copy(tc.data.begin(), tc.data.end());
    EXPECT_EQ(ws_request_length(copy.data(), copy.size()), tc.length);
}

INSTANTIATE_TEST_SUITE_P(Handshake, RequestLength, testing::ValuesIn(lengths),
                         [](const auto &info) { return std::string(info.param.name); });

// A request read in pieces is complete exactly when its last byte is in hand,
// whatever comes behind it.
TEST(RequestLength, EveryPrefix)
{
    const std::string frames = "\x81\x85\x01\x02\x03\x04" "abcde";
    for (const std::string &request : {rfc_request, hixie_headers + hixie_body}) {
        std::string stream = request + frames;
        for (size_t n = 0; n <= stream.size(); n++) {
            std::vector<uint8_t> prefix(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(n));
            uint64_t expected = n < request.size() ? 0 : request.size();
            ASSERT_EQ(ws_request_length(prefix.data(), n), expected) << n;
        }
    }
}

} // namespace
