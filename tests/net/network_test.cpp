// CIDR networks and the allow-list: what reads as a network and why the
// rest does not, which addresses each network holds (IPv4-mapped peers of a
// dual-stack socket included), and every prefix length at its edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/network.h"

namespace {

net_address at(const char *text)
{
    net_address a;
    EXPECT_EQ(address_parse(text, 4000, &a), 0) << text;
    return a;
}

std::string text_of(const net_network &net)
{
    char out[k_network_text_size];
    return network_text(net, out, sizeof out);
}

network_error parse(const std::string &text, net_network *out)
{
    return network_parse(text.data(), text.size(), out);
}

struct parse_case {
    const char *text;
    network_error error;
    const char *network; // as printed, also for host_bits (the network meant)
};

const parse_case parse_cases[] = {
    {"127.0.0.1/32", network_error::none, "127.0.0.1/32"},
    {"127.0.0.1", network_error::none, "127.0.0.1/32"},
    {"10.0.0.0/8", network_error::none, "10.0.0.0/8"},
    {"0.0.0.0/0", network_error::none, "0.0.0.0/0"},
    {"192.168.1.128/25", network_error::none, "192.168.1.128/25"},
    {"::1", network_error::none, "::1/128"},
    {"::1/128", network_error::none, "::1/128"},
    {"[::1]/128", network_error::none, "::1/128"},
    {"[::1]", network_error::none, "::1/128"},
    {"2001:DB8::/32", network_error::none, "2001:db8::/32"},
    {"::/0", network_error::none, "::/0"},
    {"fe80::/10", network_error::none, "fe80::/10"},
    {"10.0.0.0/008", network_error::none, "10.0.0.0/8"},
    // IPv4-mapped networks are the IPv4 networks they map.
    {"::ffff:192.0.2.1", network_error::none, "192.0.2.1/32"},
    {"::ffff:192.0.2.0/120", network_error::none, "192.0.2.0/24"},
    {"::ffff:0:0/96", network_error::none, "0.0.0.0/0"},
    {"::/80", network_error::none, "::/80"}, // wider than the mapped ones: IPv6
    {"::ffff:192.0.2.1/120", network_error::host_bits, "192.0.2.0/24"},
    // An address with bits past its prefix is an address, not a network.
    {"192.168.1.5/24", network_error::host_bits, "192.168.1.0/24"},
    {"127.0.0.1/8", network_error::host_bits, "127.0.0.0/8"},
    {"2001:db8::1/64", network_error::host_bits, "2001:db8::/64"},
    {"128.0.0.0/0", network_error::host_bits, "0.0.0.0/0"},
    {"10.0.0.0/33", network_error::bad_prefix, nullptr},
    {"::/129", network_error::bad_prefix, nullptr},
    {"10.0.0.0/", network_error::bad_prefix, nullptr},
    {"10.0.0.0/-1", network_error::bad_prefix, nullptr},
    {"10.0.0.0/+8", network_error::bad_prefix, nullptr},
    {"10.0.0.0/8/8", network_error::bad_prefix, nullptr},
    {"10.0.0.0/1000", network_error::bad_prefix, nullptr},
    {"10.0.0.0/ 8", network_error::bad_prefix, nullptr},
    {"10.0.0/8", network_error::not_an_address, nullptr},
    {"localhost/8", network_error::not_an_address, nullptr},
    {"localhost", network_error::not_an_address, nullptr},
    {"/8", network_error::not_an_address, nullptr},
    {"", network_error::not_an_address, nullptr},
    {" 10.0.0.0/8", network_error::not_an_address, nullptr},
    {"::1]/128", network_error::not_an_address, nullptr},
    {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128xxxxxxx", network_error::not_an_address,
     nullptr},
};

class Parse : public testing::TestWithParam<parse_case> {};

TEST_P(Parse, ReadsANetworkOrSaysWhyNot)
{
    const parse_case &tc = GetParam();
    net_network net;
    EXPECT_EQ(parse(tc.text, &net), tc.error);
    if (tc.network) {
        EXPECT_EQ(text_of(net), tc.network);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Parse, testing::ValuesIn(parse_cases));

TEST(Parse, ReadsOnlyTheLengthGiven)
{
    // Entries come cut out of a comma-separated argument.
    const char list[] = "10.0.0.0/8,::1";
    net_network net;
    EXPECT_EQ(network_parse(list, 10, &net), network_error::none);
    EXPECT_EQ(text_of(net), "10.0.0.0/8");
    EXPECT_EQ(network_parse(list + 11, 3, &net), network_error::none);
    EXPECT_EQ(text_of(net), "::1/128");
    EXPECT_EQ(network_parse("10.0.0.0\0/8", 11, &net), network_error::not_an_address);
}

struct member_case {
    const char *network;
    const char *address;
    bool inside;
};

const member_case member_cases[] = {
    {"127.0.0.1/32", "127.0.0.1", true},
    {"127.0.0.1/32", "127.0.0.2", false},
    {"127.0.0.0/8", "127.255.255.255", true},
    {"127.0.0.0/8", "128.0.0.0", false},
    {"192.168.1.128/25", "192.168.1.127", false},
    {"192.168.1.128/25", "192.168.1.128", true},
    {"192.168.1.128/25", "192.168.1.255", true},
    {"0.0.0.0/0", "203.0.113.9", true},
    // A dual-stack socket shows IPv4 clients mapped: they are IPv4 still.
    {"127.0.0.1/32", "::ffff:127.0.0.1", true},
    {"127.0.0.1/32", "::ffff:127.0.0.2", false},
    {"0.0.0.0/0", "::ffff:8.8.8.8", true},
    // No network of one family holds an address of the other.
    {"0.0.0.0/0", "::1", false},
    {"::/0", "127.0.0.1", false},
    {"::/0", "::ffff:127.0.0.1", false},
    {"::ffff:127.0.0.0/104", "127.0.0.9", true},
    {"::ffff:127.0.0.0/104", "::ffff:127.0.0.9", true},
    {"::ffff:127.0.0.0/104", "128.0.0.1", false},
    {"::/0", "2001:db8::1", true},
    {"::1/128", "::1", true},
    {"::1/128", "::2", false},
    {"2001:db8::/32", "2001:db8:ffff::1", true},
    {"2001:db8::/32", "2001:db9::1", false},
    {"fe80::/10", "febf::1", true},
    {"fe80::/10", "fec0::1", false},
};

class Members : public testing::TestWithParam<member_case> {};

TEST_P(Members, AddressInsideOrOutside)
{
    const member_case &tc = GetParam();
    net_network net;
    ASSERT_EQ(parse(tc.network, &net), network_error::none);
    EXPECT_EQ(network_contains(net, at(tc.address)), tc.inside);
}

INSTANTIATE_TEST_SUITE_P(Table, Members, testing::ValuesIn(member_cases));

// Every prefix length of both families: the network holds its first and
// last address, and not the addresses just outside it.
TEST(Members, EveryPrefixAtItsEdges)
{
    for (int family : {k_family_ipv4, k_family_ipv6}) {
        unsigned bits = family == k_family_ipv4 ? 32 : 128;
        for (unsigned prefix = 1; prefix <= bits; ++prefix) {
            SCOPED_TRACE(std::to_string(family) + "/" + std::to_string(prefix));
            // The network of ones up to the prefix: its first address, its
            // last (all ones), and one outside (its last prefix bit off).
            uint8_t first[16] = {}, last[16], outside[16];
            for (unsigned i = 0; i < prefix; ++i)
                first[i / 8] |= uint8_t(0x80u >> (i % 8));
            memcpy(last, first, 16);
            for (unsigned i = prefix; i < bits; ++i)
                last[i / 8] |= uint8_t(0x80u >> (i % 8));
            memcpy(outside, first, 16);
            outside[(prefix - 1) / 8] ^= uint8_t(0x80u >> ((prefix - 1) % 8));
            char text[os::k_address_text_size];
            os::address_to_text(family, first, text, sizeof text);
            net_network net;
            ASSERT_EQ(parse(std::string(text) + "/" + std::to_string(prefix), &net),
                      network_error::none);
            auto address_of = [&](const uint8_t *bytes) {
                char t[os::k_address_text_size];
                os::address_to_text(family, bytes, t, sizeof t);
                return at(t);
            };
            EXPECT_TRUE(network_contains(net, address_of(first)));
            EXPECT_TRUE(network_contains(net, address_of(last)));
            EXPECT_FALSE(network_contains(net, address_of(outside)));
        }
    }
}

TEST(AllowList, AnyNetworkOfTheListLetsIn)
{
    net_allow_list list;
    EXPECT_FALSE(list.allows(at("127.0.0.1"))) << "an empty list lets nobody in";
    for (const char *text : {"10.0.0.0/8", "::1", "192.168.7.0/24"})
        ASSERT_EQ(parse(text, &list.nets[list.count++]), network_error::none);
    EXPECT_TRUE(list.allows(at("10.9.8.7")));
    EXPECT_TRUE(list.allows(at("::ffff:10.9.8.7")));
    EXPECT_TRUE(list.allows(at("::1")));
    EXPECT_TRUE(list.allows(at("192.168.7.200")));
    EXPECT_FALSE(list.allows(at("192.168.8.1")));
    EXPECT_FALSE(list.allows(at("127.0.0.1")));
    EXPECT_FALSE(list.allows(at("::2")));
    EXPECT_FALSE(list.allows(net_address{})) << "an address of no family";
}

} // namespace
