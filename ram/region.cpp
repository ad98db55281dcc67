// The queue region: an anonymous mapping, locked on fault, not dumped.
#include "ram/region.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    void *at = reinterpret_cast<void *>(from);
    size_t size = to - from;
    // Locked pages cannot be dropped: they are unlocked first and locked on
    // fault again after. The unlock is the system call itself: sanitizer
    // runtimes make munlock a no-op, while mlock2 locks for real.
    bool locked = in_locked_region(from, to);
    if (locked)
        syscall(SYS_munlock, at, size);
    madvise(at, size, MADV_DONTNEED);
    if (locked)
        mlock2(at, size, MLOCK_ONFAULT);
}

int k_region_t::alloc(uint64_t bytes)
{
    if (p || bytes == 0)
        return -EINVAL;
    // Mapped with room to start on a huge-page boundary; the rest goes back.
    uint64_t span = bytes + k_huge_page;
    void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return -errno;
    uintptr_t raw = reinterpret_cast<uintptr_t>(m);
    uintptr_t start = (raw + k_huge_page - 1) & ~(k_huge_page - 1);
    if (start > raw)
        munmap(m, start - raw);
    if (raw + span > start + bytes)
        munmap(reinterpret_cast<void *>(start + bytes), raw + span - (start + bytes));
    p = reinterpret_cast<uint8_t *>(start);
    size = bytes;
    madvise(p, size, MADV_HUGEPAGE);
    madvise(p, size, MADV_DONTDUMP);
    cb_locked = mlock2(p, size, MLOCK_ONFAULT) == 0;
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
        syscall(SYS_munlock, p, size);
    if (locked_start.load() == p) {
        locked_start = nullptr;
        locked_size = 0;
    }
    munmap(p, size);
    p = nullptr;
    size = 0;
    cb_locked = false;
    return 0;
}
