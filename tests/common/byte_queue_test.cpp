// The byte queue: bytes leave in the order they came, across the ring's
// end; it refuses what would pass its capacity, and a clear wipes every byte
// it ever held.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/byte_queue.h"

namespace {

std::string drain(byte_queue &q, size_t most)
{
    std::string out;
    os::buffer parts[2];
    int n = q.peek(parts);
    for (int i = 0; i < n; ++i)
        out.append(static_cast<const char *>(parts[i].data), parts[i].size);
    out.resize(std::min(out.size(), most));
    q.pop(out.size());
    return out;
}

TEST(ByteQueue, KeepsOrderAcrossTheRingsEnd)
{
    std::vector<uint8_t> mem(10);
    byte_queue q;
    q.assign(mem.data(), mem.size());
    EXPECT_TRUE(q.push("abcdef", 6));
    EXPECT_EQ(drain(q, 4), "abcd");
    EXPECT_TRUE(q.push("ghijkl", 6)); // wraps: "ef" at 4..5, "ghij" to 9, "kl" at 0
    os::buffer parts[2];
    ASSERT_EQ(q.peek(parts), 2);
    EXPECT_EQ(q.size(), 8u);
    EXPECT_EQ(drain(q, 100), "efghijkl");
    EXPECT_TRUE(q.empty());
}

TEST(ByteQueue, RefusesWhatWouldPassTheCapacity)
{
    std::vector<uint8_t> mem(8);
    byte_queue q;
    q.assign(mem.data(), mem.size());
    EXPECT_TRUE(q.push("12345", 5));
    EXPECT_FALSE(q.push("6789", 4));
    EXPECT_EQ(q.size(), 5u) << "a refused push appended something";
    EXPECT_TRUE(q.push("678", 3));
    EXPECT_EQ(drain(q, 100), "12345678");

    byte_queue none;
    none.assign(nullptr, 100);
    EXPECT_EQ(none.capacity(), 0u);
    EXPECT_FALSE(none.push("x", 1));
}

// An empty piece (a WebSocket frame's empty trailer) may come as a null
// pointer: it is taken as nothing, whatever state the queue is in, and the
// queue reads nothing from it (which the UndefinedBehaviorSanitizer build
// checks: a copy from null is undefined even for no bytes).
TEST(ByteQueue, TakesAnEmptyPieceFromNowhere)
{
    std::vector<uint8_t> mem(8);
    byte_queue q;
    q.assign(mem.data(), mem.size());
    EXPECT_TRUE(q.push(nullptr, 0)) << "empty";
    EXPECT_TRUE(q.push("abcdef", 6));
    drain(q, 5);
    EXPECT_TRUE(q.push("ghi", 3)); // "f" at 5, "gh" at 6 and 7, "i" at 0
    EXPECT_TRUE(q.push(nullptr, 0)) << "wrapped";
    EXPECT_TRUE(q.push("jklm", 4));
    EXPECT_TRUE(q.push(nullptr, 0)) << "full";
    EXPECT_EQ(drain(q, 100), "fghijklm");

    byte_queue none;
    none.assign(nullptr, 0);
    EXPECT_TRUE(none.push(nullptr, 0)) << "no memory";
    EXPECT_TRUE(none.empty());
}

TEST(ByteQueue, ClearWipesWhatItHeld)
{
    std::vector<uint8_t> mem(16, 0);
    byte_queue q;
    q.assign(mem.data(), mem.size());
    q.push("secretsecret", 12);
    drain(q, 10);
    q.push("moresecret", 10); // wraps around
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0; }));
}

} // namespace
