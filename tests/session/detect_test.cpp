// What a new connection's first bytes open, decided from them and the
// command line's switches alone: one table of openings, whole and cut short.
#include <gtest/gtest.h>

#include <string>

#include "common/state.h"
#include "session/detect.h"
#include "session/kind.h"
#include "tests/session/kept_switches.h"

namespace {

struct switches {
    bool websocket = false;
    bool page = false;
    bool telnet = false;
    bool tls_only = false;
};

constexpr switches k_none{};
constexpr switches k_ws{true, false, false, false};
constexpr switches k_page{true, true, false, false};
constexpr switches k_telnet{false, false, true, false};
constexpr switches k_all{true, true, true, false};
constexpr switches k_tls_only{true, true, true, true};

struct detect_case {
    const char *name;
    switches on;
    std::string first;
    const char *want; // "TLS" (the layer), a kind's name, or "" while undecided
    size_t room = 4096;
};

const std::string k_hello("\x16\x03\x01\x00\x10\x01", 6);

const detect_case k_cases[] = {
    {"NothingYet", k_all, "", ""},
    {"TlsHello", k_none, k_hello, "TLS"},
    {"TlsHelloWithEverythingOn", k_all, k_hello + "rest", "TLS"},
    {"HalfAHello", k_all, k_hello.substr(0, 3), ""},
    {"HandshakeRecordThatIsNoHello", k_all, k_hello.substr(0, 5) + "\x02", "RAW"},
    {"ByteOfNeither", k_all, "{", "RAW"},
    {"UpgradeRequest", k_ws, "GET / HTTP/1.1\r\n", "HTTP"},
    {"GetIsClaimedAtOnce", k_ws, "GET ", "HTTP"},
    {"HalfAGet", k_ws, "GE", ""},
    {"HalfAGetWithoutWebSocket", k_none, "GE", "RAW"},
    {"PostIsHttpToo", k_ws, "POST / HTTP/1.1\r\n", "HTTP"},
    {"HalfAPost", k_ws, "POS", ""},
    {"LowerCaseMethodLineIsHttp", k_ws, "get / HTTP/1.1\r\n", "HTTP"},
    {"TextThatIsNoRequestLine", k_ws, "hello world\r\n", "RAW"},
    {"TextThatMayStillBeOne", k_ws, "hello wor", ""},
    {"HeadWithThePage", k_page, "HEAD / HTTP/1.1\r\n", "HTTP"},
    {"TelnetNegotiation", k_telnet, "\xff\xfb\x2c", "TELNET"},
    {"HalfANegotiation", k_telnet, "\xff", ""},
    {"NegotiationWithoutTelnet", k_ws, "\xff\xfb\x2c", "RAW"},
    {"IacThatIsNoNegotiation", k_telnet, "\xff\xf1", "RAW"},
    {"PlainUnderTlsOnlyIsDecided", k_tls_only, "GET / HTTP/1.1\r\n", "RAW"},
    {"HelloUnderTlsOnly", k_tls_only, k_hello, "TLS"},
    {"HalfAHelloUnderTlsOnly", k_tls_only, "\x16", ""},
    // Bytes that fill what can be looked at go to the kind that still
    // might claim them: a request line that long never reaches the device.
    {"FullRoomOfARequestLine", k_ws, "GET /" + std::string(59, 'a'), "HTTP", 64},
    {"FullRoomOfAnotherMethod", k_ws, "OPTIONS /" + std::string(55, 'a'), "HTTP", 64},
};

class DetectTable : public testing::TestWithParam<detect_case> {
    kept_switches kept;
};

std::string verdict_name(const session_kind *v) { return v ? v->name : ""; }

TEST_P(DetectTable, FirstBytesOpen)
{
    const detect_case &c = GetParam();
    proc::cb_websocket = c.on.websocket;
    proc::cb_page = c.on.page;
    proc::cb_rfc2217 = c.on.telnet;
    proc::cb_tls_only = c.on.tls_only;
    proc::buffer_size = 65536;
    const auto *first = reinterpret_cast<const uint8_t *>(c.first.data());
    EXPECT_EQ(verdict_name(judge_first_bytes(first, c.first.size(), c.room)), c.want);
    // Every shorter piece of a decided opening is undecided or decided the
    // same: bytes that come in pieces never change what they open.
    for (size_t n = 0; n < c.first.size() && *c.want; ++n) {
        std::string early = verdict_name(judge_first_bytes(first, n, c.room));
        EXPECT_TRUE(early.empty() || early == c.want) << n << " bytes: " << early;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectTable, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<detect_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
