// Connecting within a time limit, on real sockets over loopback: a
// listener that answers, one that refuses, one whose queue is full (its
// SYNs go unanswered), and a wait ended by a shutdown from another thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>
#include <vector>

#include "net/stream.h"
#include "os/socket.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A listening socket on loopback of the family, made through os/ so that
// its address comes back from the system (getsockname) with the port it
// was given; closed with the object.
struct listener {
    os::socket_handle so;
    net_address address;
    listener(int family, int backlog)
    {
        EXPECT_EQ(os::socket_open(family, true, &so), 0);
        EXPECT_EQ(address_parse(family == k_family_ipv4 ? "127.0.0.1" : "::1", 0, &address), 0);
        EXPECT_EQ(os::socket_bind(so, address), 0);
        EXPECT_EQ(os::socket_local_address(so, &address), 0);
        EXPECT_EQ(os::socket_listen(so, backlog), 0);
    }
    ~listener() { os::socket_close(so); }
};

os::socket_handle client_socket(int family)
{
    os::socket_handle so;
    EXPECT_EQ(os::socket_open(family, true, &so), 0);
    return so;
}

// The listener's queue filled by connections nobody accepts: a further
// SYN is dropped, so a connect waits (each attempt gives up at once).
std::vector<os::socket_handle> fill_queue(const listener &l)
{
    std::vector<os::socket_handle> held;
    for (int i = 0; i < 4; ++i) {
        os::socket_handle s = client_socket(l.address.family());
        os::socket_connect(s, l.address, 0);
        held.push_back(s);
    }
    std::this_thread::sleep_for(200ms);
    return held;
}

TEST(ConnectTo, EachFamilyConnectsAndTheSocketBlocksAgain)
{
    for (int family : {k_family_ipv4, k_family_ipv6}) {
        listener l(family, 4);
        os::socket_handle s = client_socket(family);
        EXPECT_EQ(connect_to(s, l.address, 2000), 0);
        net_address peer, local;
        os::socket_handle accepted;
        ASSERT_EQ(accept_next(l.so, &accepted, &peer), 0);
        EXPECT_EQ(peer.family(), family);
        // The peer the listener saw is the client's own address.
        ASSERT_EQ(os::socket_local_address(s, &local), 0);
        EXPECT_TRUE(address_equal(peer, local));
        EXPECT_NE(peer.port(), 0);
        EXPECT_EQ(fcntl(s.number(), F_GETFL) & O_NONBLOCK, 0);
        os::socket_close(accepted);
        os::socket_close(s);
    }
}

TEST(ConnectTo, RefusedAtOnce)
{
    int port = 0;
    {
        listener l(k_family_ipv6, 1);
        port = l.address.port();
    } // closed: nothing listens there now
    net_address to;
    ASSERT_EQ(address_parse("::1", uint16_t(port), &to), 0);
    os::socket_handle s = client_socket(k_family_ipv6);
    auto start = clock_type::now();
    EXPECT_EQ(connect_to(s, to, 5000), -ECONNREFUSED);
    EXPECT_LT(clock_type::now() - start, 1s);
    os::socket_close(s);
}

// A listener with a full queue and a client socket whose connect to it
// waits.
struct unanswered : testing::Test {
    listener l{k_family_ipv4, 0};
    std::vector<os::socket_handle> held = fill_queue(l);
    os::socket_handle s = client_socket(k_family_ipv4);
    clock_type::time_point start = clock_type::now();
    ~unanswered() override
    {
        os::socket_close(s);
        for (os::socket_handle h : held)
            os::socket_close(h);
    }
};

TEST_F(unanswered, GivesUpAtTheTimeLimit)
{
    EXPECT_EQ(connect_to(s, l.address, 300), -ETIMEDOUT);
    auto took = clock_type::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST_F(unanswered, AShutdownEndsTheWait)
{
    auto waiting = std::async(std::launch::async, [&] { return connect_to(s, l.address, 10000); });
    std::this_thread::sleep_for(200ms);
    os::socket_shutdown(s, os::shut::receive);
    int r = waiting.get();
    EXPECT_LT(r, 0);
    EXPECT_NE(r, -ETIMEDOUT);
    EXPECT_LT(clock_type::now() - start, 3s);
}

} // namespace
