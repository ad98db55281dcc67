// The queue region: an anonymous mapping, locked on fault, not dumped.
#include "ram/region.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "os/memory.h"

namespace {
// Transparent huge pages: a queue that fills takes one fault per 2 MiB
// instead of one per 4 KiB page.
constexpr uint64_t k_huge_page = 2 * 1024 * 1024;
constexpr uintptr_t k_page = 4096;

// The locked region, if any: written by alloc and release (main thread,
// while no queue is in use), read by region_give_back.
std::atomic<uint8_t *> locked_start{nullptr};
std::atomic<uint64_t> locked_size{0};

bool in_locked_region(uintptr_t from, uintptr_t to)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(locked_start.load());
    return start && from >= start && to <= start + locked_size.load();
}
} // namespace

void region_give_back(uint8_t *p, uint64_t n)
{
    uintptr_t from = (reinterpret_cast<uintptr_t>(p) + k_page - 1) & ~(k_page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(k_page - 1);
    if (to <= from)
        return;
    uint8_t *at = reinterpret_cast<uint8_t *>(from);
    size_t size = to - from;
    // Locked pages cannot be dropped: they are unlocked first and locked on
    // fault again after.
    bool locked = in_locked_region(from, to);
    if (locked)
        os::unlock_memory(at, size);
    os::discard_pages(at, size);
    if (locked)
        os::lock_on_fault(at, size);
}

int k_region_t::alloc(uint64_t bytes)
{
    if (p || bytes == 0)
        return -EINVAL;
    // Started on a huge-page boundary, so that whole huge pages back it.
    if (int error = os::map_aligned(bytes, k_huge_page, &p))
        return error;
    size = bytes;
    os::prefer_huge_pages(p, size);
    os::exclude_from_dumps(p, size, true);
    cb_locked = os::lock_on_fault(p, size) == 0;
    if (cb_locked) {
        locked_size = size;
        locked_start = p;
    }
    return 0;
}

int k_region_t::release()
{
    if (!p)
        return -1;
    if (cb_locked)
        os::unlock_memory(p, size);
    if (locked_start.load() == p) {
        locked_start = nullptr;
        locked_size = 0;
    }
    os::unmap(p, size);
    p = nullptr;
    size = 0;
    cb_locked = false;
    return 0;
}
