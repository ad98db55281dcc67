// Memory on Linux: mmap with MAP_HUGETLB or plain anonymous pages, madvise
// for dumps and huge pages, mlock and mlock2(MLOCK_ONFAULT), capget and
// RLIMIT_MEMLOCK for the right to lock.
#include "os/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os {

// Obtains blocks of memory and controls how the kernel treats their pages. Blocks from
// map_huge_pages and map_aligned go back through unmap, those from alloc_aligned through
// free_aligned. Locking is bounded by lock_limit unless may_lock_any_memory holds, so
// raise_lock_limit helps only when it runs before the lock calls.
std::uint64_t page_size()
{
    return std::uint64_t(sysconf(_SC_PAGESIZE));
}

int map_huge_pages(std::uint64_t size, std::uint8_t **out)
{
    // Huge pages come from the system's own pool, so this fails when the pool cannot supply them;
    // MAP_POPULATE faults them in now, not at first touch.
    void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
    if (address == MAP_FAILED)
        return -errno;
    *out = static_cast<std::uint8_t *>(address);
    return 0;
}

int map_aligned(std::uint64_t size, std::uint64_t alignment, std::uint8_t **out)
{
    // Mapped with room to start on a boundary; the rest goes back.
    std::uint64_t span = size + alignment;
    void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return -errno;
    uintptr_t raw = reinterpret_cast<uintptr_t>(m);
    // Rounds up to the boundary, which needs a power of two. With raw 0x7000, alignment 0x4000 and
    // size 0x8000, start is 0x8000; 0x1000 bytes go back in front and 0x3000 behind.
    uintptr_t start = (raw + alignment - 1) & ~(alignment - 1);
    if (start > raw)
        munmap(m, start - raw);
    if (raw + span > start + size)
        munmap(reinterpret_cast<void *>(start + size), raw + span - (start + size));
    *out = reinterpret_cast<std::uint8_t *>(start);
    return 0;
}

void unmap(std::uint8_t *p, std::uint64_t size)
{
    munmap(p, size);
}

std::uint8_t *alloc_aligned(std::uint64_t alignment, std::uint64_t size, int *error)
{
    void *p = aligned_alloc(alignment, size);
    *error = p ? 0 : -errno;
    return static_cast<std::uint8_t *>(p);
}

void free_aligned(std::uint8_t *p)
{
    free(p);
}

void exclude_from_dumps(std::uint8_t *p, std::uint64_t size, bool exclude)
{
    madvise(p, size, exclude ? MADV_DONTDUMP : MADV_DODUMP);
}

void prefer_huge_pages(std::uint8_t *p, std::uint64_t size)
{
    madvise(p, size, MADV_HUGEPAGE);
}

int lock_memory(std::uint8_t *p, std::uint64_t size)
{
    return mlock(p, size) == 0 ? 0 : -errno;
}

int lock_on_fault(std::uint8_t *p, std::uint64_t size)
{
    // Pages become locked as they are first touched, so nothing is faulted in here.
    return mlock2(p, size, MLOCK_ONFAULT) == 0 ? 0 : -errno;
}

void unlock_memory(std::uint8_t *p, std::uint64_t size)
{
    syscall(SYS_munlock, p, size);
}

void discard_pages(std::uint8_t *p, std::uint64_t size)
{
    // Private anonymous pages read as zeros afterwards. The kernel refuses a locked range, so it
    // must be unlocked first.
    madvise(p, size, MADV_DONTNEED);
}

void wipe(void *p, std::uint64_t n)
{
    explicit_bzero(p, n);
}

bool may_lock_any_memory()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Version 3 spreads the capabilities over two 32-bit words; CAP_IPC_LOCK is 14, so this tests
    // bit 14 of word 0.
    return data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32));
}

std::uint64_t lock_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0)
        return 0;
    return lim.rlim_cur == RLIM_INFINITY ? k_no_limit : std::uint64_t(lim.rlim_cur);
}

void raise_lock_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_MEMLOCK, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
        // Going up to the hard limit needs no privilege.
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_MEMLOCK, &lim);
    }
}

} // namespace os
