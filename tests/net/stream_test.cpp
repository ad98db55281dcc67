// Connecting within a time limit, on real sockets over loopback: a
// listener that answers, one that refuses, one whose queue is full (its
// SYNs go unanswered), and a wait ended by a shutdown from another thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/stream.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A listening socket on loopback of the family; closed with the object.
struct listener {
    int fd = -1;
    net_address address;
    listener(int family, int backlog)
    {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(address_parse(family == AF_INET ? "127.0.0.1" : "::1", 0, &address), 0);
        EXPECT_EQ(bind(fd, address.get(), address.size), 0);
        socklen_t size = sizeof address.u;
        EXPECT_EQ(getsockname(fd, address.get(), &size), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
    }
    ~listener() { close(fd); }
};

int client_socket(int family)
{
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// The listener's queue filled by connections nobody accepts: a further
// SYN is dropped, so a connect waits.
std::vector<int> fill_queue(const listener &l)
{
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        int s = socket(l.address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(s, l.address.get(), l.address.size);
        held.push_back(s);
    }
    std::this_thread::sleep_for(200ms);
    return held;
}

TEST(ConnectTo, EachFamilyConnectsAndTheSocketBlocksAgain)
{
    for (int family : {AF_INET, AF_INET6}) {
        listener l(family, 4);
        int s = client_socket(family);
        EXPECT_EQ(connect_to(s, l.address, 2000), 0);
        net_address peer;
        int accepted = accept_next(l.fd, &peer);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(peer.family(), family);
        EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
        close(accepted);
        close(s);
    }
}

TEST(ConnectTo, RefusedAtOnce)
{
    int port = 0;
    {
        listener l(AF_INET6, 1);
        port = l.address.port();
    } // closed: nothing listens there now
    net_address to;
    ASSERT_EQ(address_parse("::1", uint16_t(port), &to), 0);
    int s = client_socket(AF_INET6);
    auto start = clock_type::now();
    EXPECT_EQ(connect_to(s, to, 5000), -ECONNREFUSED);
    EXPECT_LT(clock_type::now() - start, 1s);
    close(s);
}

// A listener with a full queue and a client socket whose connect to it
// waits.
struct unanswered : testing::Test {
    listener l{AF_INET, 0};
    std::vector<int> held = fill_queue(l);
    int s = client_socket(AF_INET);
    clock_type::time_point start = clock_type::now();
    ~unanswered() override
    {
        close(s);
        for (int h : held)
            close(h);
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
    shutdown(s, SHUT_RD);
    int r = waiting.get();
    EXPECT_LT(r, 0);
    EXPECT_NE(r, -ETIMEDOUT);
    EXPECT_LT(clock_type::now() - start, 3s);
}

} // namespace
