// Name resolution: literals never reach the resolver, /etc/hosts names
// resolve, a reserved name that cannot exist gives the resolver's reason,
// and short IPv4 forms are refused rather than read the inet_aton way.
#include <gtest/gtest.h>

#include <netdb.h>
#include <string>
#include <sys/socket.h>

#include "net/resolve.h"

namespace {

std::string endpoint(const net_address &a)
{
    char text[k_endpoint_text_size];
    return endpoint_text(a, text, sizeof text);
}

TEST(Resolve, LiteralsGiveThemselves)
{
    net_address out[4];
    size_t n = 0;
    ASSERT_EQ(resolve_host("192.0.2.1", 80, true, out, 4, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(endpoint(out[0]), "192.0.2.1:80");
    ASSERT_EQ(resolve_host("[2001:db8::5]", 81, false, out, 4, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(endpoint(out[0]), "[2001:db8::5]:81");
}

TEST(Resolve, LocalhostFromTheHostsFile)
{
    net_address out[k_max_resolved];
    size_t n = 0;
    ASSERT_EQ(resolve_host("localhost", 4000, true, out, k_max_resolved, &n), 0);
    ASSERT_GE(n, 1u);
    bool loopback = false;
    for (size_t i = 0; i < n; ++i) {
        std::string e = endpoint(out[i]);
        EXPECT_TRUE(e == "127.0.0.1:4000" || e == "[::1]:4000") << e;
        loopback = true;
        for (size_t k = 0; k < i; ++k)
            EXPECT_FALSE(address_equal(out[i], out[k])) << "the same address twice: " << e;
    }
    EXPECT_TRUE(loopback);
    // At most max, however many there are.
    ASSERT_EQ(resolve_host("localhost", 4000, true, out, 1, &n), 0);
    EXPECT_EQ(n, 1u);
}

TEST(Resolve, FailuresGiveTheResolversReason)
{
    net_address out[4];
    size_t n = 7;
    // RFC 6761: .invalid names never resolve.
    int e = resolve_host("no-such-host.invalid", 80, true, out, 4, &n);
    EXPECT_NE(e, 0);
    EXPECT_EQ(n, 0u);
    EXPECT_STRNE(resolve_reason(e), "");
    // Digits and dots are an address or nothing: inet_aton would read
    // "127.1" as 127.0.0.1.
    EXPECT_EQ(resolve_host("127.1", 80, true, out, 4, &n), EAI_NONAME);
    EXPECT_EQ(resolve_host("10.0.0.256", 80, true, out, 4, &n), EAI_NONAME);
    EXPECT_EQ(n, 0u);
}

} // namespace
