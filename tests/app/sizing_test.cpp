// Buffer sizing: how the packet length, the protocol and the number of tasks
// give the read size, the slice and the size of the block.
#include <gtest/gtest.h>

#include "app/sizing.h"

namespace {

constexpr uint64_t large_page = 2097152;
constexpr uint64_t MiB = 1024 * 1024;

struct sizing_case {
    const char *name;
    uint64_t packet_length; // as the command line left it
    bool tcp;
    unsigned tasks;
    uint64_t read_size, slice, buffer_size, half_pages, block;
};

const sizing_case sizing_cases[] = {
    // The five reference configurations.
    {"TcpServerDefault", 0, true, 31, 65536, 65536, 65536, 1, 4 * MiB},
    {"TcpClientL1000", 1000, true, 1, 1000, 4096, 1000, 1, 4 * MiB},
    {"UdpServerDefault", 1472, false, 1, 1472, 65536, 65536, 1, 4 * MiB},
    {"TcpServerOneLargePage", 2097152, true, 31, 2097152, 2097152, 2097152, 32, 128 * MiB},
    {"TcpClientAboveLargePage", 3000000, true, 1, 65536, 65536, 65536, 1, 4 * MiB},
    // Boundaries around them.
    {"TcpSliceExactPage", 4096, true, 1, 4096, 4096, 4096, 1, 4 * MiB},
    {"TcpSliceRoundsUp", 4097, true, 1, 4097, 8192, 4097, 1, 4 * MiB},
    {"TcpNeedOneByteOverHalf", 65537, true, 31, 65537, 69632, 65537, 2, 8 * MiB},
    {"TcpJustAboveLargePage", 2097153, true, 1, 65536, 65536, 65536, 1, 4 * MiB},
    {"UdpLargest", 65507, false, 1, 65507, 65536, 65536, 1, 4 * MiB},
    {"UdpClientLengthAboveDatagram", 100000, false, 31, 65507, 65536, 65536, 1, 4 * MiB},
    {"UdpClientManyTasksSmallLength", 512, false, 31, 512, 65536, 65536, 1, 4 * MiB},
};

void PrintTo(const sizing_case &c, std::ostream *os) { *os << c.name; }

class Sizing : public testing::TestWithParam<sizing_case> {};

TEST_P(Sizing, MatchesTable)
{
    const sizing_case &tc = GetParam();
    buffer_sizing s = size_buffers(tc.packet_length, tc.tcp, tc.tasks, large_page);
    EXPECT_EQ(s.read_size, tc.read_size);
    EXPECT_EQ(s.slice, tc.slice);
    EXPECT_EQ(s.packet_length, tc.buffer_size);
    EXPECT_EQ(s.half_pages, tc.half_pages);
    EXPECT_EQ(2 * s.half_pages * large_page, tc.block);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sizing, testing::ValuesIn(sizing_cases),
                         [](const testing::TestParamInfo<sizing_case> &info) {
                             return std::string(info.param.name);
                         });

// Every buffer cut from the block stays inside its half: task i's send
// buffer (read_size bytes) and receive buffer (buffer_size bytes) at
// i * slice, the reader's buffer (read_size bytes) at tasks * slice.
TEST(Sizing, EveryBufferFitsItsHalf)
{
    const uint64_t lengths[] = {0,     1,      1472,   4095,   4096,    4097,
                                65507, 65508,  65536,  65537,  1000000, 2097151,
                                2097152, 2097153, 4194304};
    for (bool tcp : {true, false})
        for (uint64_t length : lengths)
            for (unsigned tasks = 1; tasks <= 31; ++tasks) {
                SCOPED_TRACE(testing::Message() << "tcp " << tcp << " length " << length
                                                << " tasks " << tasks);
                buffer_sizing s = size_buffers(length, tcp, tasks, large_page);
                uint64_t half = s.half_pages * large_page;
                ASSERT_GT(s.read_size, 0u);
                ASSERT_LE(s.read_size, s.slice);
                ASSERT_LE(s.packet_length, s.slice);
                ASSERT_EQ(s.slice % 4096, 0u);
                ASSERT_LE(tasks * s.slice + s.read_size, half);
                // No more large pages than the slices need.
                ASSERT_GT((tasks + 1) * s.slice, half - large_page);
            }
}

} // namespace
