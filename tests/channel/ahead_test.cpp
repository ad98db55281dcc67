// The session's own answers on a real socket: they overtake the data queued
// for a client that does not read, at a chunk boundary, and the data around
// them stays exact; over TLS they keep their place behind the records
// already sealed; answers that pile up past their room end the session.
#include "tests/tls/tls_support.h"

namespace {

using namespace tls_test;

constexpr size_t k_chunk = 65536;

void shrink_buffers(const channel_pair &pair)
{
    int small = 65536;
    setsockopt(pair.server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.client_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

size_t queued(k_tls_t &chan)
{
    std::lock_guard<std::mutex> g(chan.out_lock);
    return chan.out_queue.size();
}

// Where the answer went into the data: data[0, at) + answer + data[at, end)
// must be what arrived. SIZE_MAX when it is not so.
size_t answer_position(const std::string &got, const std::string &data, const std::string &answer)
{
    if (got.size() != data.size() + answer.size())
        return SIZE_MAX;
    size_t at = 0;
    while (at < data.size() && got[at] == data[at])
        ++at;
    // A data byte equal to the answer's first one: step back to where the
    // answer fits.
    for (size_t start = std::min(at, data.size());; --start) {
        if (got.compare(start, answer.size(), answer) == 0 &&
            got.compare(start + answer.size(), std::string::npos, data, start) == 0)
            return start;
        if (start == 0 || at - start > answer.size())
            return SIZE_MAX;
    }
}

TEST(Ahead, AnAnswerOvertakesTheQueueAtAChunkBoundary)
{
    channel_pair pair;
    shrink_buffers(pair);
    uint32_t gen = pair.server.generation.load();
    std::string data = pattern(128 * k_chunk, 5);
    for (size_t at = 0; at < data.size(); at += k_chunk)
        ASSERT_EQ(pair.server.send(gen, data.data() + at, k_chunk), int64_t(k_chunk));
    ASSERT_GT(queued(pair.server), data.size() / 2) << "the client's socket took most of it";
    std::string answer = "\xff\xfa\x2c\x65\x00\x01\xc2\x00\xff\xf0";
    ASSERT_EQ(pair.server.send_ahead(gen, answer.data(), answer.size()), int64_t(answer.size()));

    std::string got = receive_exactly(pair.client, data.size() + answer.size());
    size_t at = answer_position(got, data, answer);
    ASSERT_NE(at, SIZE_MAX) << "the data around the answer is not exact";
    EXPECT_EQ(at % k_chunk, 0u) << "the answer landed inside a chunk";
    EXPECT_LT(at, data.size() / 4) << "the answer waited behind most of the queue";
    EXPECT_EQ(pair.server.ended_by.load(), end_cause::none);
}

// A queue whose head stands at a boundary: the answer leaves first. While
// nothing is queued it goes as any send.
TEST(Ahead, HeldDataLeavesAfterTheAnswer)
{
    channel_pair pair;
    uint32_t gen = pair.server.generation.load();
    std::string first = "first";
    ASSERT_EQ(pair.server.send_ahead(gen, first.data(), first.size()), int64_t(first.size()));
    ASSERT_EQ(pair.server.hold(gen, true), 0);
    std::string data = pattern(3 * k_chunk, 6), answer = "<answer>";
    ASSERT_EQ(pair.server.send(gen, data.data(), data.size()), int64_t(data.size()));
    ASSERT_EQ(pair.server.send_ahead(gen, answer.data(), answer.size()), int64_t(answer.size()));
    ASSERT_EQ(pair.server.hold(gen, false), 0);
    EXPECT_EQ(receive_exactly(pair.client, first.size() + answer.size() + data.size()),
              first + answer + data);
}

TEST(Ahead, OverTlsAnAnswerStaysBehindTheSealedRecords)
{
    channel_pair pair;
    auto [s, c] = pair.handshake();
    ASSERT_EQ(s, 0);
    ASSERT_EQ(c, 0);
    uint32_t gen = pair.server.generation.load();
    ASSERT_EQ(pair.server.hold(gen, true), 0);
    std::string data = pattern(3 * k_chunk, 7), answer = "<answer>";
    ASSERT_EQ(pair.server.send(gen, data.data(), data.size()), int64_t(data.size()));
    ASSERT_EQ(pair.server.send_ahead(gen, answer.data(), answer.size()), int64_t(answer.size()));
    ASSERT_EQ(pair.server.hold(gen, false), 0);
    EXPECT_EQ(receive_exactly(pair.client, data.size() + answer.size()), data + answer);
}

TEST(Ahead, AnswersPastTheirRoomEndTheSession)
{
    channel_pair pair;
    uint32_t gen = pair.server.generation.load();
    ASSERT_EQ(pair.server.hold(gen, true), 0);
    ASSERT_EQ(pair.server.send(gen, "data", 4), 4);
    std::string answer(100, 'a');
    int64_t r = 0;
    size_t sent = 0;
    for (; r >= 0 && sent <= chunk_queue::k_ahead_capacity; sent += answer.size())
        r = pair.server.send_ahead(gen, answer.data(), answer.size());
    EXPECT_EQ(r, -ENOBUFS);
    EXPECT_GT(sent, chunk_queue::k_ahead_capacity);
    EXPECT_EQ(pair.server.ended_by.load(), end_cause::queue_limit);
    EXPECT_EQ(pair.server.send_ahead(gen, "x", 1), -ENOTCONN);
}

} // namespace
