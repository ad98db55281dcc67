// The chunk queue: data leaves in the order it came; answers pushed ahead
// leave at the next chunk boundary, never inside a chunk, and in their own
// order; the wait for a boundary stays near one chunk however many small
// chunks wait; a clear forgets and wipes both parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "channel/chunk_queue.h"

namespace {

struct queue_on {
    explicit queue_on(size_t capacity) : memory(capacity) { q.assign(memory.data(), capacity); }
    std::vector<uint8_t> memory;
    chunk_queue q;

    bool push(const std::string &chunk, uint64_t skip = 0)
    {
        os::buffer part{chunk.data(), chunk.size()};
        return q.push_chunk(&part, 1, skip);
    }
    // Takes at most `most` bytes of what leaves next, as a socket would.
    std::string take(size_t most)
    {
        os::buffer parts[2];
        int n = q.peek(parts);
        std::string out;
        for (int i = 0; i < n; ++i)
            out.append(static_cast<const char *>(parts[i].data), parts[i].size);
        out.resize(std::min(out.size(), most));
        q.pop(out.size());
        return out;
    }
    std::string drain()
    {
        std::string out;
        while (!q.empty())
            out += take(SIZE_MAX);
        return out;
    }
};

TEST(ChunkQueue, DataAloneLeavesInOrderAcrossTheRingsEnd)
{
    queue_on t(10);
    ASSERT_TRUE(t.push("abcdef"));
    EXPECT_EQ(t.take(4), "abcd");
    ASSERT_TRUE(t.push("ghijkl")); // wraps
    EXPECT_FALSE(t.push("mno")) << "the data passed its capacity";
    EXPECT_EQ(t.q.size(), 8u);
    EXPECT_EQ(t.drain(), "efghijkl");
}

TEST(ChunkQueue, AnAnswerGoesAheadOfChunksThatHaveNotStarted)
{
    queue_on t(100);
    ASSERT_TRUE(t.push("chunk1"));
    ASSERT_TRUE(t.push("chunk2"));
    ASSERT_TRUE(t.q.push_ahead("<A>", 3));
    ASSERT_TRUE(t.q.push_ahead("<B>", 3));
    EXPECT_EQ(t.drain(), "<A><B>chunk1chunk2");
}

TEST(ChunkQueue, AChunkThatHasStartedIsFinishedFirst)
{
    queue_on t(100);
    ASSERT_TRUE(t.push("first-chunk"));
    ASSERT_TRUE(t.push("second"));
    EXPECT_EQ(t.take(3), "fir");
    ASSERT_TRUE(t.q.push_ahead("<A>", 3));
    // While the answer waits, data leaves only up to the chunk's end.
    EXPECT_EQ(t.take(SIZE_MAX), "st-chunk");
    EXPECT_EQ(t.take(2), "<A"); // an answer cut by the socket is finished first too
    ASSERT_TRUE(t.q.push_ahead("<B>", 3));
    EXPECT_EQ(t.drain(), ">" "<B>" "second");
}

TEST(ChunkQueue, AChunkQueuedFromItsMiddleEndsWhereItsSendEnded)
{
    queue_on t(100);
    std::string chunk = "0123456789";
    ASSERT_TRUE(t.push(chunk, 4)); // the socket took "0123" already
    ASSERT_TRUE(t.push("next"));
    EXPECT_EQ(t.take(2), "45");
    ASSERT_TRUE(t.q.push_ahead("<A>", 3));
    EXPECT_EQ(t.drain(), "6789<A>next");
}

TEST(ChunkQueue, RefusesAnswersPastTheirRoom)
{
    queue_on t(100);
    ASSERT_TRUE(t.push("data"));
    std::string most(chunk_queue::k_ahead_capacity - 1, 'x');
    EXPECT_TRUE(t.q.push_ahead(most.data(), most.size()));
    EXPECT_FALSE(t.q.push_ahead("yz", 2));
    EXPECT_TRUE(t.q.push_ahead("y", 1));
    EXPECT_EQ(t.drain(), most + "y" + "data");
}

TEST(ChunkQueue, ClearForgetsAndWipesBothParts)
{
    queue_on t(64);
    ASSERT_TRUE(t.push("secret-data"));
    EXPECT_EQ(t.take(2), "se");
    ASSERT_TRUE(t.q.push_ahead("<A>", 3));
    EXPECT_EQ(t.q.clear(), 11u);
    EXPECT_TRUE(t.q.empty());
    EXPECT_TRUE(std::all_of(t.memory.begin(), t.memory.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(t.push("new"));
    ASSERT_TRUE(t.q.push_ahead("<B>", 3));
    EXPECT_EQ(t.drain(), "<B>new") << "a boundary of the earlier data was kept";
}

// Chunks of many sizes, answers pushed at random moments and a socket that
// takes random amounts: every answer comes out whole at a chunk boundary,
// in its order, soon after it was pushed, and the data around the answers
// is exactly the data pushed.
struct mixed_case {
    const char *name;
    size_t capacity;
    size_t chunk_min, chunk_max;
    size_t take_max;
};

void PrintTo(const mixed_case &c, std::ostream *os) { *os << c.name; }

class ChunkQueueMixed : public ::testing::TestWithParam<mixed_case> {};

TEST_P(ChunkQueueMixed, AnswersLandOnlyAtBoundariesAndSoon)
{
    const mixed_case &c = GetParam();
    queue_on t(c.capacity);
    std::mt19937 rng(7);
    auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    // Only data bytes are letters; an answer is '<', a digit and '>'.
    std::string data_in, out;
    std::vector<size_t> ends; // chunk ends in the data
    std::vector<size_t> answer_at; // data bytes out when each answer was pushed
    size_t data_out = 0;
    int answers = 0;
    for (int round = 0; round < 4000; ++round) {
        size_t n = pick(c.chunk_min, c.chunk_max);
        std::string chunk(n, '\0');
        for (auto &ch : chunk)
            ch = char('a' + pick(0, 25));
        if (t.push(chunk)) {
            data_in += chunk;
            ends.push_back(data_in.size());
        }
        if (pick(0, 9) == 0 && answers < 1000) {
            std::string a = "<" + std::to_string(answers % 10) + ">";
            if (t.q.push_ahead(a.data(), a.size())) {
                answer_at.push_back(data_out);
                ++answers;
            }
        }
        std::string got = t.take(pick(1, c.take_max));
        out += got;
        data_out += size_t(std::count_if(got.begin(), got.end(), [](char ch) { return ch >= 'a'; }));
    }
    out += t.drain();

    std::string data_seen;
    size_t gap = (c.capacity + chunk_queue::k_marks - 1) / chunk_queue::k_marks;
    int seen = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] >= 'a') {
            data_seen += out[i];
            continue;
        }
        ASSERT_EQ(out[i], '<') << "an answer was cut at byte " << i;
        ASSERT_EQ(out.substr(i, 3), "<" + std::to_string(seen % 10) + ">") << "answers out of order";
        EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), data_seen.size()) ||
                    data_seen.empty())
            << "answer " << seen << " inside a chunk at data byte " << data_seen.size();
        EXPECT_LE(data_seen.size() - answer_at[size_t(seen)], c.chunk_max + gap)
            << "answer " << seen << " waited too long";
        ++seen;
        i += 2;
    }
    EXPECT_EQ(seen, answers);
    EXPECT_EQ(data_seen, data_in);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkQueueMixed,
    ::testing::Values(mixed_case{"SmallChunksInABigQueue", 1 << 16, 1, 40, 300},
                      mixed_case{"ChunksNearTheGap", 1 << 20, 1000, 5000, 7000},
                      mixed_case{"BigChunksSmallTakes", 1 << 20, 20000, 65536, 3000},
                      mixed_case{"AFullQueue", 4096, 100, 900, 200}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
