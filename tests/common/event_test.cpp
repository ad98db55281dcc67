// The event pair: an auto-reset signal that is used up by one wait, and a
// close that wakes every waiter with false.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/event.h"

namespace {

using namespace std::chrono_literals;

// How long a waiter may take to react; how long a waiter that should stay
// blocked is watched.
constexpr auto k_reaction = 5s;
constexpr auto k_settle = 100ms;

// Waiters on one event. Closing the event at the end wakes any that still
// wait, so that no future blocks its destruction when a test fails.
class waiters {
public:
    explicit waiters(event_pair &ev) : ev(ev) { all.reserve(16); } // references stay valid
    ~waiters() { ev.close(); }
    std::future<bool> &start()
    {
        all.push_back(std::async(std::launch::async, [this] { return ev.wait(); }));
        return all.back();
    }
    std::future<bool> &operator[](size_t i) { return all[i]; }

private:
    event_pair &ev;
    std::vector<std::future<bool>> all; // destroyed after the close above
};

bool finishes(std::future<bool> &f, std::chrono::milliseconds within = k_reaction)
{
    return f.wait_for(within) == std::future_status::ready;
}

TEST(EventPair, NeverCreatedWaitReturnsFalseAtOnce)
{
    event_pair ev;
    EXPECT_FALSE(ev.exists());
    waiters w(ev);
    auto &f = w.start();
    ASSERT_TRUE(finishes(f));
    EXPECT_FALSE(f.get());
}

TEST(EventPair, SetBeforeWaitIsUsedUpByOneWait)
{
    event_pair ev;
    ev.create(false);
    EXPECT_TRUE(ev.exists());
    ev.set();
    ev.set(); // auto-reset: a second set before the wait adds nothing
    waiters w(ev);
    auto &first = w.start();
    ASSERT_TRUE(finishes(first));
    EXPECT_TRUE(first.get());

    auto &second = w.start();
    EXPECT_FALSE(finishes(second, k_settle)) << "the signal was used twice";
    ev.set();
    ASSERT_TRUE(finishes(second));
    EXPECT_TRUE(second.get());
}

TEST(EventPair, CreatedSignalledLetsOneWaitThrough)
{
    event_pair ev;
    ev.create(true);
    waiters w(ev);
    auto &first = w.start();
    ASSERT_TRUE(finishes(first));
    EXPECT_TRUE(first.get());
    auto &second = w.start();
    EXPECT_FALSE(finishes(second, k_settle));
}

TEST(EventPair, SetWakesOneOfSeveralWaiters)
{
    event_pair ev;
    ev.create(false);
    waiters w(ev);
    w.start();
    w.start();
    std::this_thread::sleep_for(k_settle);
    ev.set();
    auto until = std::chrono::steady_clock::now() + k_reaction;
    int done = 0;
    while (done == 0 && std::chrono::steady_clock::now() < until) {
        done = finishes(w[0], 1ms) + finishes(w[1], 1ms);
    }
    ASSERT_EQ(done, 1);
    // The other one still waits, now for nothing more than a close.
    std::this_thread::sleep_for(k_settle);
    int now_done = finishes(w[0], 0ms) + finishes(w[1], 0ms);
    EXPECT_EQ(now_done, 1);
    ev.close();
    ASSERT_TRUE(finishes(w[0]));
    ASSERT_TRUE(finishes(w[1]));
    EXPECT_EQ(int(w[0].get()) + int(w[1].get()), 1) << "one true from set, one false from close";
}

TEST(EventPair, CloseWakesEveryWaiterWithFalse)
{
    event_pair ev;
    ev.create(false);
    waiters w(ev);
    for (int i = 0; i < 4; ++i)
        w.start();
    std::this_thread::sleep_for(k_settle);
    ev.close();
    EXPECT_FALSE(ev.exists());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(finishes(w[i])) << "waiter " << i;
        EXPECT_FALSE(w[i].get()) << "waiter " << i;
    }
}

TEST(EventPair, WaitAfterCloseReturnsFalseEvenWhenSet)
{
    event_pair ev;
    ev.create(true);
    ev.close();
    ev.close(); // a second close does nothing more
    ev.set();
    waiters w(ev);
    auto &f = w.start();
    ASSERT_TRUE(finishes(f));
    EXPECT_FALSE(f.get());
}

TEST(EventPair, TimedWaitRunsOutThenTakesASignal)
{
    event_pair ev;
    ev.create(false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ev.wait_for(50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    ev.set();
    EXPECT_EQ(ev.wait_for(int(std::chrono::milliseconds(k_reaction).count())), 1);
    EXPECT_EQ(ev.wait_for(1), 0); // the signal was used up
    auto woken = std::async(std::launch::async, [&ev] { return ev.wait_for(60000); });
    std::this_thread::sleep_for(k_settle);
    ev.set();
    ASSERT_EQ(woken.wait_for(k_reaction), std::future_status::ready);
    EXPECT_EQ(woken.get(), 1);
    ev.close();
    EXPECT_EQ(ev.wait_for(60000), -1); // closed: at once
}

} // namespace
