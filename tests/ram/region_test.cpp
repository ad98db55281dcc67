// The output queues' region: mapped once, left out of core dumps, locked
// page by page as it is used (when the lock limit allows), and unmapped.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ram/region.h"

namespace {

// The smaps lines of the mapping that holds address.
std::string smaps_of(const void *address)
{
    std::ifstream in("/proc/self/smaps");
    uintptr_t a = uintptr_t(address);
    std::string out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        unsigned long lo, hi;
        if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-'))
            inside = a >= lo && a < hi;
        else if (inside)
            out += line + "\n";
    }
    return out;
}

uint64_t field_kb(const std::string &smaps, const char *name)
{
    size_t at = smaps.find(name);
    return at == std::string::npos ? 0 : std::stoull(smaps.substr(at + strlen(name)));
}

TEST(Region, NotDumpedAndLockedOnlyWhereUsed)
{
    constexpr uint64_t size = 8 << 20;
    k_region_t region;
    ASSERT_EQ(region.alloc(size), 0);
    ASSERT_NE(region.p, nullptr);
    std::string before = smaps_of(region.p);
    EXPECT_NE(before.find("VmFlags:"), std::string::npos);
    EXPECT_NE(before.find(" dd"), std::string::npos) << before;
    EXPECT_LT(field_kb(before, "Rss:"), 4096u) << "the region was committed up front";

    memset(region.p, 1, 1 << 20); // a queue uses its first MiB
    std::string after = smaps_of(region.p);
    EXPECT_GE(field_kb(after, "Rss:"), 1024u);
    if (region.cb_locked) {
        EXPECT_GE(field_kb(after, "Locked:"), 1024u) << after;
    }
    EXPECT_LT(field_kb(after, "Rss:"), size / 1024) << "the whole region was committed";

    EXPECT_EQ(region.release(), 0);
    EXPECT_EQ(region.p, nullptr);
    EXPECT_EQ(region.release(), -1);
}

// A queue's pages go back once it was wiped: no longer resident, found
// zeroed when used again, and locked again as they are touched.
TEST(Region, GivenBackPagesLeaveAndComeBackZeroed)
{
    constexpr uint64_t size = 8 << 20, used = 4 << 20;
    k_region_t region;
    ASSERT_EQ(region.alloc(size), 0);
    memset(region.p, 0x5A, used);
    ASSERT_GE(field_kb(smaps_of(region.p), "Rss:"), used / 1024);
    region_give_back(region.p, used);
    std::string after = smaps_of(region.p);
    EXPECT_LT(field_kb(after, "Rss:"), 64u) << after;
    EXPECT_EQ(region.p[0], 0);
    EXPECT_EQ(region.p[used - 1], 0);
    memset(region.p, 1, 1 << 20);
    std::string again = smaps_of(region.p);
    EXPECT_GE(field_kb(again, "Rss:"), 1024u);
    if (region.cb_locked) {
        EXPECT_GE(field_kb(again, "Locked:"), 1024u) << again;
    }
    EXPECT_EQ(region.release(), 0);
}

// Only whole pages go: the bytes around them stay.
TEST(Region, GiveBackKeepsPartPages)
{
    k_region_t region;
    ASSERT_EQ(region.alloc(1 << 20), 0);
    memset(region.p, 7, 3 * 4096);
    region_give_back(region.p + 100, 2 * 4096);
    EXPECT_EQ(region.p[4095], 7) << "the first page is only partly inside";
    EXPECT_EQ(region.p[4096], 0);
    EXPECT_EQ(region.p[2 * 4096 + 99], 7) << "the last page is only partly inside";
    EXPECT_EQ(region.release(), 0);
}

} // namespace
