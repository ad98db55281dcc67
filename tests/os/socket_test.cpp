// The socket calls of os/ on real sockets: addresses that go through the
// system's sockaddr and come back the same, gathering sends handed over
// without a copy, failures that come back as negative codes with the
// system's text, datagrams with their sender, and the receive time-out.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/datagram.h"
#include "os/error.h"
#include "os/sockopt.h"
#include "os/socket.h"
#include "tests/os/pairs.h"

namespace {

os::address loopback(int family, uint16_t port = 0)
{
    os::address a;
    a.family_id = uint8_t(family);
    EXPECT_EQ(os::address_from_text(family, family == os::family_ipv4 ? "127.0.0.1" : "::1",
                                    a.bytes),
              0);
    a.set_port(port);
    return a;
}

std::string text_of(const os::address &a)
{
    char text[os::k_address_text_size];
    EXPECT_EQ(os::address_to_text(a.family(), a.bytes, text, sizeof text), 0);
    return text;
}

TEST(AddressText, ReadAndWrittenBack)
{
    struct { int family; const char *in, *out; } cases[] = {
        {os::family_ipv4, "192.0.2.1", "192.0.2.1"},
        {os::family_ipv4, "0.0.0.0", "0.0.0.0"},
        {os::family_ipv6, "2001:DB8::A", "2001:db8::a"},
        {os::family_ipv6, "::ffff:192.0.2.7", "::ffff:192.0.2.7"},
        {os::family_ipv6, "::", "::"},
    };
    for (const auto &c : cases) {
        os::address a;
        a.family_id = uint8_t(c.family);
        ASSERT_EQ(os::address_from_text(c.family, c.in, a.bytes), 0) << c.in;
        EXPECT_EQ(text_of(a), c.out);
    }
    uint8_t bytes[16];
    EXPECT_EQ(os::address_from_text(os::family_ipv4, "127.1", bytes), -EINVAL);
    EXPECT_EQ(os::address_from_text(os::family_ipv6, "[::1]", bytes), -EINVAL);
    char small[4];
    EXPECT_EQ(os::address_to_text(os::family_ipv4, bytes, small, sizeof small), -ENOSPC);
    EXPECT_STREQ(small, "");
}

// A bound socket's address comes back from the system as it was given,
// with the port the system chose: the conversion to and from sockaddr
// keeps family, bytes and port.
TEST(Address, RoundTripsThroughTheSystem)
{
    for (int family : {os::family_ipv4, os::family_ipv6}) {
        for (bool stream : {true, false}) {
            os::socket_handle s;
            ASSERT_EQ(os::socket_open(family, stream, &s), 0);
            os::address given = loopback(family), got;
            ASSERT_EQ(os::socket_bind(s, given), 0);
            ASSERT_EQ(os::socket_local_address(s, &got), 0);
            EXPECT_EQ(got.family(), family);
            EXPECT_EQ(memcmp(got.bytes, given.bytes, sizeof got.bytes), 0);
            EXPECT_EQ(got.scope_id, 0u);
            EXPECT_NE(got.port(), 0);
            os::socket_close(s);
        }
    }
}

// The parts leave in one call, in order, an empty one among them.
TEST(Stream, GatheringSendTakesEveryPart)
{
    stream_pair p;
    const char first[] = "head", last[] = "tail";
    os::buffer parts[] = {{first, 4}, {nullptr, 0}, {last, 4}};
    EXPECT_EQ(os::socket_sendv(p.a, parts, 3), 8);
    char got[16] = {};
    EXPECT_EQ(os::socket_peek(p.b, got, sizeof got), 8);
    EXPECT_EQ(os::socket_recv(p.b, got, sizeof got), 8);
    EXPECT_EQ(std::string(got, 8), "headtail");
    EXPECT_EQ(os::socket_peek(p.b, got, sizeof got), -EAGAIN); // nothing waits
}

// A send to a peer that is gone fails with a code, not with SIGPIPE (which
// would end this test's process), and its text is the system's.
TEST(Stream, SendToAClosedPeerGivesTheSystemsError)
{
    stream_pair p;
    os::socket_close(p.b);
    p.b = os::invalid_socket;
    os::buffer part{"x", 1};
    int64_t r = os::socket_sendv(p.a, &part, 1);
    EXPECT_EQ(r, -EPIPE);
    EXPECT_EQ(os::error_text(int(r)), strerror(EPIPE));
}

TEST(Stream, AShutdownEndsTheReceive)
{
    stream_pair p;
    ASSERT_EQ(os::socket_shutdown(p.a, os::shut::receive), 0);
    char c;
    EXPECT_EQ(os::socket_recv(p.a, &c, 1), 0);
    EXPECT_LT(os::socket_shutdown(os::invalid_socket, os::shut::both), 0);
}

TEST(Stream, TheReceiveTimeOutEndsAWait)
{
    stream_pair p;
    ASSERT_EQ(os::set_receive_timeout(p.a, 150), 0);
    int ms = 0;
    ASSERT_EQ(os::get_receive_timeout(p.a, &ms), 0);
    EXPECT_GE(ms, 140);
    EXPECT_LE(ms, 160);
    char c;
    EXPECT_EQ(os::socket_recv(p.a, &c, 1), -EAGAIN);
}

// A datagram arrives whole with its sender's address, and an answer to
// that address reaches the sender.
TEST(Datagram, SenderIsTheAddressToAnswer)
{
    for (int family : {os::family_ipv4, os::family_ipv6}) {
        os::socket_handle server, client;
        ASSERT_EQ(os::socket_open(family, false, &server), 0);
        ASSERT_EQ(os::socket_open(family, false, &client), 0);
        // A datagram sent to the wrong place fails the test rather than hang it.
        os::set_receive_timeout(server, 2000);
        os::set_receive_timeout(client, 2000);
        os::address at, client_at, source;
        ASSERT_EQ(os::socket_bind(server, loopback(family)), 0);
        ASSERT_EQ(os::socket_local_address(server, &at), 0);
        ASSERT_EQ(os::socket_bind(client, loopback(family)), 0);
        ASSERT_EQ(os::socket_local_address(client, &client_at), 0);
        os::buffer parts[] = {{"ping", 4}, {"!", 1}};
        EXPECT_EQ(os::datagram_sendv(client, parts, 2, &at), 5);
        char got[16];
        EXPECT_EQ(os::datagram_recv(server, got, sizeof got, &source), 5);
        EXPECT_EQ(std::string(got, 5), "ping!");
        EXPECT_EQ(source.port(), client_at.port());
        EXPECT_EQ(memcmp(source.bytes, client_at.bytes, sizeof source.bytes), 0);
        os::buffer answer{"pong", 4};
        EXPECT_EQ(os::datagram_sendv(server, &answer, 1, &source), 4);
        EXPECT_EQ(os::datagram_recv(client, got, sizeof got, &source), 4);
        EXPECT_EQ(source.port(), at.port());
        // Unconnected and with no address, there is nowhere to send.
        EXPECT_EQ(os::datagram_sendv(server, &answer, 1, nullptr), -EDESTADDRREQ);
        os::socket_close(server);
        os::socket_close(client);
    }
}

} // namespace
