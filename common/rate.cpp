// The line limit: a fixed window that opens with the first line after the
// previous window has passed.
#include "common/rate.h"

bool rate_window::admit(int64_t now_ms, int64_t window_ms, unsigned most, unsigned *held_before)
{
    if (!open || now_ms - start_ms >= window_ms || now_ms < start_ms) {
        open = true;
        start_ms = now_ms;
        said = 0;
    }
    if (said >= most) {
        ++held;
        return false;
    }
    ++said;
    *held_before = held;
    held = 0;
    return true;
}
