// A channel held by its peer's flow control: nothing leaves while it is
// held, everything leaves in order once it is released, plain and over
// TLS; the queue's hard limit still ends a session that is held too long,
// and a hold for an earlier session goes nowhere.
#include "tests/tls/tls_support.h"

#include <poll.h>

namespace {

using namespace tls_test;

bool readable_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

TEST(Hold, NothingLeavesUntilReleasedThenAllInOrder)
{
    channel_pair pair;
    uint32_t gen = pair.server.generation.load();
    ASSERT_EQ(pair.server.hold(gen, true), 0);
    std::string first = pattern(1000, 1), second = pattern(300000, 2);
    EXPECT_EQ(pair.server.send(first.data(), first.size()), int64_t(first.size()));
    EXPECT_EQ(pair.server.send(second.data(), second.size()), int64_t(second.size()));
    EXPECT_FALSE(readable_within(pair.client_fd, 300));
    EXPECT_EQ(pair.server.ended_by.load(), end_cause::none);
    ASSERT_EQ(pair.server.hold(gen, false), 0);
    EXPECT_EQ(receive_exactly(pair.client, first.size() + second.size()), first + second);
}

TEST(Hold, OverTlsTheRecordsWaitToo)
{
    channel_pair pair;
    auto [s, c] = pair.handshake();
    ASSERT_EQ(s, 0);
    ASSERT_EQ(c, 0);
    uint32_t gen = pair.server.generation.load();
    ASSERT_EQ(pair.server.hold(gen, true), 0);
    std::string text = pattern(100000, 3);
    EXPECT_EQ(pair.server.send(text.data(), text.size()), int64_t(text.size()));
    // The socket may hold the handshake's session tickets; no data comes.
    set_receive_timeout_ms(pair.client_fd, 300);
    char byte;
    int64_t r = pair.client.recv(&byte, 1);
    EXPECT_TRUE(r == -EAGAIN || r == -EWOULDBLOCK) << r;
    set_receive_timeout_ms(pair.client_fd, k_test_receive_timeout_ms);
    ASSERT_EQ(pair.server.hold(gen, false), 0);
    EXPECT_EQ(receive_exactly(pair.client, text.size()), text);
}

TEST(Hold, TheHardLimitStillEndsAHeldSession)
{
    channel_pair pair;
    uint32_t gen = pair.server.generation.load();
    ASSERT_EQ(pair.server.hold(gen, true), 0);
    std::string chunk = pattern(1 << 20, 4);
    int64_t r = 0;
    for (size_t sent = 0; r >= 0 && sent <= k_queue_size; sent += chunk.size())
        r = pair.server.send(chunk.data(), chunk.size());
    EXPECT_EQ(r, -ENOBUFS);
    EXPECT_EQ(pair.server.ended_by.load(), end_cause::queue_limit);
}

TEST(Hold, AnEarlierSessionsHoldGoesNowhere)
{
    channel_pair pair;
    uint32_t gen = pair.server.generation.load();
    EXPECT_EQ(pair.server.hold(gen - 1, true), -ENOTCONN);
    std::string text = "not held";
    EXPECT_EQ(pair.server.send(text.data(), text.size()), int64_t(text.size()));
    EXPECT_EQ(receive_exactly(pair.client, text.size()), text);
}

} // namespace
