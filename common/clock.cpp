// The monotonic clock.
#include "common/clock.h"

#include <chrono>

int64_t monotonic_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
