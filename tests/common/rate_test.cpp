// The line limit: how many lines a window lets through, what it counts as
// held back and tells with the next line said, a quiet time, and a clock
// that jumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rate.h"

namespace {

struct step {
    int64_t now_ms;
    bool said;
    unsigned held; // told with a line said
};

struct rate_case {
    const char *name;
    unsigned most; // per window of 1000 ms
    std::vector<step> steps;
};

const rate_case rate_cases[] = {
    {"SoManyPerWindowThenTheCountComesWithTheNext",
     3,
     {{1000, true, 0}, {1000, true, 0}, {1001, true, 0}, {1500, false, 0}, {1999, false, 0},
      {2000, true, 2}, {2001, true, 0}}},
    {"AQuietTimeOpensAFreshWindow",
     1,
     {{0, true, 0}, {999, false, 0}, {60000, true, 1}, {60500, false, 0}}},
    {"AClockThatGoesBackOpensAWindowToo", 1, {{5000, true, 0}, {5001, false, 0}, {100, true, 1}}},
    {"NoneAtAll", 0, {{0, false, 0}, {5000, false, 0}}},
};

class RateWindow : public testing::TestWithParam<rate_case> {};

TEST_P(RateWindow, SaysWhatItMayAndCountsTheRest)
{
    rate_window w;
    for (const step &s : GetParam().steps) {
        unsigned held = 99;
        EXPECT_EQ(w.admit(s.now_ms, 1000, GetParam().most, &held), s.said) << s.now_ms;
        if (s.said) {
            EXPECT_EQ(held, s.held) << s.now_ms;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RateWindow, testing::ValuesIn(rate_cases),
                         [](const testing::TestParamInfo<rate_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
