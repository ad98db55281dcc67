// The bridge's one clock: milliseconds of a monotonic clock, for time
// limits and progress times.
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary start; never goes back. Any thread.
int64_t monotonic_ms();
