// Auto-reset event over a mutex and a condition variable.
#include "common/event.h"

#include <chrono>

void event_pair::create(bool initial)
{
    std::lock_guard<std::mutex> g(m);
    signalled = initial;
    cb_exists = true;
}

void event_pair::set()
{
    {
        std::lock_guard<std::mutex> g(m);
        signalled = true;
    }
    cv.notify_one();
}

bool event_pair::wait()
{
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return signalled || !cb_exists.load(); });
    if (!cb_exists.load())
        return false;
    signalled = false;
    return true;
}

bool event_pair::wait_ms(int timeout_ms)
{
    std::unique_lock<std::mutex> g(m);
    bool woken = cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [this] { return signalled || !cb_exists.load(); });
    if (!woken || !cb_exists.load())
        return false;
    signalled = false;
    return true;
}

void event_pair::close()
{
    {
        std::lock_guard<std::mutex> g(m);
        cb_exists = false;
        signalled = true;
    }
    cv.notify_all();
}
