// Connected socket pairs for the tests of os/: a local stream pair
// (socketpair), and a TCP connection over loopback made through os/ itself.
// Each closes what it holds with the object.
#pragma once
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "os/socket.h"

struct stream_pair {
    os::socket_handle a, b;
    stream_pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = os::socket_handle(fds[0]);
        b = os::socket_handle(fds[1]);
    }
    ~stream_pair()
    {
        if (a.valid())
            os::socket_close(a);
        if (b.valid())
            os::socket_close(b);
    }
    stream_pair(const stream_pair &) = delete;
    stream_pair &operator=(const stream_pair &) = delete;
};

struct tcp_pair {
    os::socket_handle a, b;
    tcp_pair()
    {
        os::socket_handle listener;
        os::address at;
        at.family_id = os::family_ipv4;
        EXPECT_EQ(os::address_from_text(os::family_ipv4, "127.0.0.1", at.bytes), 0);
        EXPECT_EQ(os::socket_open(os::family_ipv4, true, &listener), 0);
        EXPECT_EQ(os::socket_bind(listener, at), 0);
        EXPECT_EQ(os::socket_local_address(listener, &at), 0);
        EXPECT_EQ(os::socket_listen(listener, 1), 0);
        EXPECT_EQ(os::socket_open(os::family_ipv4, true, &a), 0);
        EXPECT_EQ(os::socket_connect(a, at, 2000), 0);
        os::address peer;
        EXPECT_EQ(os::socket_accept(listener, &b, &peer), 0);
        os::socket_close(listener);
    }
    ~tcp_pair()
    {
        os::socket_close(a);
        os::socket_close(b);
    }
    tcp_pair(const tcp_pair &) = delete;
    tcp_pair &operator=(const tcp_pair &) = delete;
};
