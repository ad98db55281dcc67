// Address literals and endpoint texts: what reads as an address of which
// family, what is left for the resolver, and how each endpoint prints,
// IPv4-mapped addresses as the IPv4 address they carry.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "net/address.h"

namespace {

std::string endpoint(const net_address &a)
{
    char text[k_endpoint_text_size];
    return endpoint_text(a, text, sizeof text);
}

net_address parsed(const char *text, uint16_t port)
{
    net_address a;
    EXPECT_EQ(address_parse(text, port, &a), 0) << text;
    return a;
}

struct literal_case {
    const char *text;
    int family;            // 0: no literal
    const char *endpoint;  // with port 8081
    bool looks_ipv4;
    bool looks_ipv6;
};

const literal_case literal_cases[] = {
    {"127.0.0.1", k_family_ipv4, "127.0.0.1:8081", true, false},
    {"0.0.0.0", k_family_ipv4, "0.0.0.0:8081", true, false},
    {"255.255.255.255", k_family_ipv4, "255.255.255.255:8081", true, false},
    {"::1", k_family_ipv6, "[::1]:8081", false, true},
    {"[::1]", k_family_ipv6, "[::1]:8081", false, true},
    {"::", k_family_ipv6, "[::]:8081", false, true},
    {"2001:DB8::A", k_family_ipv6, "[2001:db8::a]:8081", false, true},
    {"fe80::1:2:3:4", k_family_ipv6, "[fe80::1:2:3:4]:8081", false, true},
    // An IPv4-mapped address prints as the IPv4 address it carries.
    {"::ffff:192.0.2.7", k_family_ipv6, "192.0.2.7:8081", false, true},
    {"[::ffff:c000:207]", k_family_ipv6, "192.0.2.7:8081", false, true},
    // Short and malformed IPv4 forms are no literal, and can be nothing else.
    {"127.1", 0, nullptr, true, false},
    {"10.0.0.256", 0, nullptr, true, false},
    {"1.2.3.4.5", 0, nullptr, true, false},
    {"01.2.3.4", 0, nullptr, true, false},
    {"...", 0, nullptr, true, false},
    // Malformed IPv6 forms: no literal, and no name either.
    {"::1::2", 0, nullptr, false, true},
    {"[::1", 0, nullptr, false, true},
    {"::1]", 0, nullptr, false, true},
    {"[[::1]]", 0, nullptr, false, true},
    {"[127.0.0.1]", 0, nullptr, false, true},
    {"fe80::1%eth0", 0, nullptr, false, true},
    // Names are for the resolver.
    {"localhost", 0, nullptr, false, false},
    {"device.example", 0, nullptr, false, false},
    {"1.2.3.example", 0, nullptr, false, false},
    {"", 0, nullptr, false, false},
};

class Literals : public testing::TestWithParam<literal_case> {};

TEST_P(Literals, ReadAsTheirFamilyOrNot)
{
    const literal_case &tc = GetParam();
    net_address a;
    int r = address_parse(tc.text, 8081, &a);
    EXPECT_EQ(address_looks_ipv4(tc.text), tc.looks_ipv4);
    EXPECT_EQ(address_looks_ipv6(tc.text), tc.looks_ipv6);
    if (tc.family == 0) {
        EXPECT_EQ(r, -EINVAL);
        return;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(a.family(), tc.family);
    EXPECT_EQ(a.byte_count(), tc.family == k_family_ipv4 ? 4u : 16u);
    EXPECT_EQ(a.port(), 8081);
    EXPECT_EQ(endpoint(a), tc.endpoint);
}

INSTANTIATE_TEST_SUITE_P(Table, Literals, testing::ValuesIn(literal_cases));

TEST(Address, AnyOfEachFamily)
{
    net_address v4 = address_any(k_family_ipv4, 81);
    net_address v6 = address_any(k_family_ipv6, 82);
    EXPECT_EQ(endpoint(v4), "0.0.0.0:81");
    EXPECT_EQ(endpoint(v6), "[::]:82");
    EXPECT_EQ(v4.family(), k_family_ipv4);
    EXPECT_EQ(v6.family(), k_family_ipv6);
}

TEST(Address, UnmappedKeepsThePortAndLeavesOthersAlone)
{
    net_address mapped = parsed("::ffff:10.1.2.3", 4000);
    net_address v4 = address_unmapped(mapped);
    EXPECT_EQ(v4.family(), k_family_ipv4);
    EXPECT_EQ(v4.port(), 4000);
    EXPECT_TRUE(address_equal(v4, parsed("10.1.2.3", 4000)));
    for (const char *other : {"::1", "2001:db8::1", "::ffff:0:0:1", "10.1.2.3"}) {
        net_address a = parsed(other, 1);
        EXPECT_TRUE(address_equal(address_unmapped(a), a)) << other;
    }
}

TEST(Address, EqualComparesFamilyAddressAndPort)
{
    EXPECT_TRUE(address_equal(parsed("::1", 5), parsed("[::1]", 5)));
    EXPECT_FALSE(address_equal(parsed("::1", 5), parsed("::1", 6)));
    EXPECT_FALSE(address_equal(parsed("::1", 5), parsed("::2", 5)));
    EXPECT_FALSE(address_equal(parsed("127.0.0.1", 5), parsed("127.0.0.2", 5)));
    // The same IPv4 host, once mapped: two addresses as the kernel sees them.
    EXPECT_FALSE(address_equal(parsed("127.0.0.1", 5), parsed("::ffff:127.0.0.1", 5)));
    EXPECT_FALSE(address_equal(net_address{}, parsed("0.0.0.0", 0)));
}

TEST(Address, TextsOfEveryLengthFitAndAreCutSafely)
{
    // The longest address, in the form inet_ntop writes it.
    net_address longest = parsed("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 65535);
    std::string text = endpoint(longest);
    EXPECT_EQ(text, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535");
    EXPECT_LT(text.size(), k_endpoint_text_size);
    char small[8];
    EXPECT_STREQ(endpoint_text(longest, small, sizeof small), "[ffff:f");
    char host[os::k_address_text_size];
    EXPECT_STREQ(address_text(parsed("::ffff:1.2.3.4", 9), host, sizeof host), "1.2.3.4");
    EXPECT_STREQ(address_text(parsed("[2001:db8::]", 9), host, sizeof host), "2001:db8::");
}

TEST(Address, Unbracket)
{
    char out[16];
    EXPECT_TRUE(address_unbracket("[::1]", out, sizeof out));
    EXPECT_STREQ(out, "::1");
    EXPECT_TRUE(address_unbracket("localhost", out, sizeof out));
    EXPECT_STREQ(out, "localhost");
    EXPECT_TRUE(address_unbracket("[", out, sizeof out));
    EXPECT_STREQ(out, "[");
    EXPECT_TRUE(address_unbracket("[]", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(address_unbracket("a-name-longer-than-16", out, sizeof out));
}

} // namespace
