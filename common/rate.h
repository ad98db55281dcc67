// A limit on how many lines of one sort are said per time window, so that a
// flood (connections from an address that is refused, say) cannot fill the
// log. Pure: the caller passes the time and holds any lock.
#pragma once
#include <cstdint>

struct rate_window {
    int64_t start_ms = 0; // when the current window opened
    unsigned said = 0;    // lines said in it
    unsigned held = 0;    // lines held back since the last one said
    bool open = false;    // a window has opened

    // Whether a line at now_ms may be said: at most `most` per window of
    // window_ms. When it may, *held_before receives how many were held back
    // since the last one said (to be told with it) and the count starts
    // again.
    bool admit(int64_t now_ms, int64_t window_ms, unsigned most, unsigned *held_before);
};
