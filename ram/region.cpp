// The queue region: an anonymous mapping, locked on fault, not dumped.
#include "ram/region.h"

#include <cerrno>
#include <sys/mman.h>

int k_region_t::alloc(uint64_t bytes)
{
    if (p || bytes == 0)
        return -EINVAL;
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return -errno;
    p = static_cast<uint8_t *>(m);
    size = bytes;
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
