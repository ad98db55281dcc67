// The memory of the sessions' output queues, beside the buffer block. It
// holds traffic too, so it never goes to swap or into a core dump; it is
// locked page by page as the queues first touch it, so a queue that never
// fills costs nothing. The queues wipe what they used when they are cleared.
#pragma once
#include <cstdint>

struct k_region_t {
    uint8_t *p = nullptr;  // none when no region is held
    uint64_t size = 0;
    bool cb_locked = false; // locked on first touch

    // Maps size bytes. Returns 0, or -errno (nothing held). A region that
    // cannot be locked is used unlocked. Main thread.
    int alloc(uint64_t size);
    // Unmaps the region. Returns 0, or -1 when none is held. Main thread,
    // when no queue uses it any more.
    int release();
    ~k_region_t() { release(); }
};

// Gives the whole pages inside [p, p + n) back to the system once their
// bytes were wiped: they no longer count as resident, and the next touch
// finds them zeroed (and locked again, when the region is locked). Memory
// outside a region may be named too: its pages are only given back. Any
// thread.
void region_give_back(uint8_t *p, uint64_t n);
