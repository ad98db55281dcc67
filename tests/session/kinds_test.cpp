// What the table of kinds says at start from the command line's switches
// alone: the kinds the start line names as served, and whether the line
// watcher may be wanted.
#include <gtest/gtest.h>

#include <string>

#include "common/state.h"
#include "session/kinds.h"
#include "tests/session/kept_switches.h"

namespace {

struct served_case {
    const char *name;
    bool websocket, page, telnet, certificate, tls_only;
    const char *line; // the start line's kinds
    bool watcher;     // a kind that is on may want the line watcher
};

const served_case k_cases[] = {
    {"RawAlone", false, false, false, false, false, "RAW", false},
    {"RawWithACertificate", false, false, false, true, false, "RAW TLS", false},
    {"WebSocket", true, false, false, false, false, "RAW WS", false},
    {"ThePageIsHttpToo", true, true, false, false, false, "RAW WS HTTP", false},
    {"Telnet", false, false, true, false, false, "RAW TELNET", true},
    {"EverythingWithACertificate", true, true, true, true, false,
     "RAW TLS WS WSS TELNET TELNETS HTTP HTTPS", true},
    {"TlsOnlyLeavesThePlainOnesOut", true, false, true, true, true, "TLS WSS TELNETS", true},
};

class ServedKinds : public testing::TestWithParam<served_case> {
    kept_switches kept;
};

TEST_P(ServedKinds, StartLineAndWatcher)
{
    const served_case &c = GetParam();
    proc::cb_websocket = c.websocket;
    proc::cb_page = c.page;
    proc::cb_rfc2217 = c.telnet;
    proc::cb_tls_server = c.certificate;
    proc::cb_tls_only = c.tls_only;
    proc::buffer_size = 65536;
    EXPECT_EQ(served_kinds(), c.line);
    EXPECT_EQ(kinds_watch_line(), c.watcher);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServedKinds, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<served_case> &i) {
                             return std::string(i.param.name);
                         });

// Every row is whole: a name for both transports, a switch, and either a
// layer's opening or a kind's way to serve; a detected kind can be opened.
TEST(KindsTable, EveryRowIsWhole)
{
    size_t count = 0;
    const session_kind *const *kinds = session_kinds(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        const session_kind &k = *kinds[i];
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(k.name && k.tls_name && k.enabled);
        if (k.detect) {
            EXPECT_TRUE(k.open);
        }
        if (k.layer) {
            EXPECT_TRUE(k.detect && !k.send);
        } else if (k.send) {
            EXPECT_TRUE(k.unframe && k.goodbye);
        }
    }
}

} // namespace
