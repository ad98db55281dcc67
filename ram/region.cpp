// The queue region: an anonymous mapping, locked on fault, not dumped.
#include "ram/region.h"

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

namespace {
// Transparent huge pages: a queue that fills takes one fault per 2 MiB
// instead of one per 4 KiB page.
constexpr uint64_t k_huge_page = 2 * 1024 * 1024;
} // namespace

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
    return 0;
}

int k_region_t::release()
{
    if (!p)
        return -1;
    if (cb_locked)
        munlock(p, size);
    munmap(p, size);
    p = nullptr;
    size = 0;
    cb_locked = false;
    return 0;
}
