// The poller on real sockets: a watched socket with room is reported with
// its tag, one without room is not, a wake from another thread ends a
// wait, and the wait for a count of bytes waits for all of them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "os/poller.h"
#include "os/socket.h"
#include "tests/os/pairs.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Fills the socket's send side until it takes no more.
void fill(os::socket_handle s)
{
    std::vector<char> block(65536, 'x');
    os::buffer part{block.data(), block.size()};
    while (os::socket_sendv(s, &part, 1) > 0) {
    }
}

TEST(Poller, ReportsTheTagOfASocketWithRoomOnly)
{
    os::poller p;
    ASSERT_EQ(p.open(), 0);
    stream_pair room, full;
    fill(full.a);
    int tag_room = 1, tag_full = 2;
    ASSERT_EQ(p.watch_writable(room.a, &tag_room), 0);
    ASSERT_EQ(p.watch_writable(full.a, &tag_full), 0);
    void *tags[4];
    ASSERT_EQ(p.wait(tags, 4, 1000), 1);
    EXPECT_EQ(tags[0], &tag_room);
    ASSERT_EQ(p.forget(room.a), 0);
    EXPECT_EQ(p.wait(tags, 4, 50), 0); // the full one stays quiet
    // Once its peer reads, the full one has room again.
    std::vector<char> sink(1 << 20);
    while (os::socket_peek(full.b, sink.data(), 1) > 0)
        os::socket_recv(full.b, sink.data(), sink.size());
    ASSERT_EQ(p.wait(tags, 4, 1000), 1);
    EXPECT_EQ(tags[0], &tag_full);
}

TEST(Poller, AWakeEndsAWaitFromAnotherThread)
{
    os::poller p;
    ASSERT_EQ(p.open(), 0);
    auto start = clock_type::now();
    auto waiting = std::async(std::launch::async, [&] {
        void *tags[1];
        return p.wait(tags, 1, 10000);
    });
    std::this_thread::sleep_for(100ms);
    p.wake();
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_LT(clock_type::now() - start, 3s);
    // The wake was taken: the next wait runs to its time limit.
    void *tags[1];
    start = clock_type::now();
    EXPECT_EQ(p.wait(tags, 1, 100), 0);
    EXPECT_GE(clock_type::now() - start, 90ms);
}

TEST(WaitForBytes, WaitsForTheWholeCount)
{
    tcp_pair p;
    os::buffer two{"ab", 2};
    ASSERT_EQ(os::socket_sendv(p.a, &two, 1), 2);
    EXPECT_EQ(os::wait_for_bytes(p.b, 3, 100), 0);
    auto more = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        os::buffer one{"c", 1};
        return os::socket_sendv(p.a, &one, 1);
    });
    EXPECT_EQ(os::wait_for_bytes(p.b, 3, 5000), 1);
    EXPECT_EQ(more.get(), 1);
}

} // namespace
