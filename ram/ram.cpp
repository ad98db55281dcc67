// The locked buffer block: huge pages, or locked aligned heap memory.
#include "ram/ram.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/console.h"
#include "os/memory.h"
#include "ram/region.h"

namespace {

constexpr uint64_t MB = 1024 * 1024;

uint64_t meminfo_field(const char *meminfo, const char *name)
{
    const char *p = strstr(meminfo, name);
    if (!p)
        return 0;
    return strtoull(p + strlen(name), nullptr, 10);
}

std::string read_meminfo()
{
    std::string text;
    FILE *f = fopen("/proc/meminfo", "r");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

bool memlock_limit_covers(uint64_t bytes)
{
    uint64_t limit = os::lock_limit();
    return limit == os::k_no_limit || limit >= bytes;
}

} // namespace

void (*ram_release_observer)(const uint8_t *, uint64_t) = nullptr;

uint64_t meminfo_huge_page_size(const char *meminfo)
{
    return meminfo_field(meminfo, "Hugepagesize:") * 1024;
}

uint64_t meminfo_huge_pages_free(const char *meminfo)
{
    return meminfo_field(meminfo, "HugePages_Free:");
}

uint64_t large_page_minimum(bool *supported)
{
    if (supported)
        *supported = false;
    uint64_t size = meminfo_huge_page_size(read_meminfo().c_str());
    if (size == 0)
        return k_default_large_page;
    if (supported)
        *supported = true;
    return size;
}

int enable_lock_memory(uint64_t bytes)
{
    // The counterpart of raising the working set: with the soft limit at
    // the hard one, a lock can succeed without privileges.
    os::raise_lock_limit();
    if (!os::may_lock_any_memory() && !memlock_limit_covers(bytes))
        return -EPERM;
    // Huge pages come only from the reserved pool; with none reserved (the
    // usual case) the right to use them is as good as missing.
    if (meminfo_huge_pages_free(read_meminfo().c_str()) == 0)
        return -ENOMEM;
    return 0;
}

uint8_t *k_ram_t::alloc_physical(uint64_t size)
{
    uint64_t p = os::page_size();
    pages_requested = pages = size / p;
    uint8_t *address = nullptr;
    int error = os::map_huge_pages(size, &address);
    bool mapped = error == 0;
    if (!mapped)
        pages = 0;
    if (!mapped || cb_verbose)
        err_printf(":: AWE %9u MB physical RAM at: 0x%016zx\n", unsigned(p * pages / MB),
                   size_t(address));
    if (mapped) {
        os::exclude_from_dumps(address, size, true); // it holds traffic
        return address;
    }
    err_printf("\n");
    err_printf("Memory to request for PFN array\t%8zu KB\taPFNs [0x%08zx]\n",
               size_t(pages_requested * 8 / 1024), size_t(0));
    err_printf("Requested number of pages\t%8zu\tRequested %5u MB\n", size_t(pages_requested),
               unsigned(p * pages_requested / MB));
    err_printf("Received  number of pages\t%8zu\tReceived  %5u MB\n", size_t(pages),
               unsigned(p * pages / MB));
    err_printf("AllocateUserPhysicalPages\t%8s\tpage size %5u bytes\n", "[FAILED]", unsigned(p));
    err_printf("MapUserPhysicalPages\t\t%8s\n", "[FAILED]");
    errno = -error;
    return nullptr;
}

void k_ram_t::alloc_heap()
{
    os::raise_lock_limit();
    int error = 0;
    p_ram = os::alloc_aligned(large_page, ram_size, &error);
    if (p_ram)
        os::exclude_from_dumps(p_ram, ram_size, true); // it holds traffic
    cb_locked = p_ram && os::lock_memory(p_ram, ram_size) == 0;
    if (cb_verbose)
        err_printf(":: align %4u MB RAM at: 0x%016zx %s\n", unsigned(ram_size / MB),
                   size_t(p_ram), cb_locked ? "[LOCKED]" : "");
    if (cb_locked)
        os::wipe(p_ram, ram_size);
    errno = -error;
}

int k_ram_t::alloc(uint64_t count)
{
    units = count;
    large_page = large_page_minimum(&cb_physical);
    ram_size = large_page * units;
    if (cb_physical) {
        cb_physical = enable_lock_memory(ram_size) == 0;
        if (cb_physical) {
            p_ram = alloc_physical(ram_size);
            if (!p_ram) {
                int error = errno;
                cb_physical = false;
                if (cb_verbose)
                    err_printf("\n");
                report_error_stderr(uint32_t(error),
                                    "!! Failed to allocate physical RAM, the feature will be disabled!");
            }
        }
    }
    if (cb_verbose)
        err_printf(":: page size %3u MB  ", unsigned(large_page / MB));
    if (!cb_physical)
        alloc_heap();
    if (p_ram)
        return 0;
    report_error_stderr(uint32_t(errno), "!! _aligned_malloc() failed to allocate RAM!");
    return -1;
}

int k_ram_t::release()
{
    if (!p_ram)
        return -1;
    ram_size = large_page * units;
    if (cb_physical || cb_locked)
        os::wipe(p_ram, ram_size);
    if (ram_release_observer)
        ram_release_observer(p_ram, ram_size);
    if (cb_physical) {
        os::unmap(p_ram, ram_size);
    } else {
        if (cb_locked)
            os::unlock_memory(p_ram, ram_size);
        os::exclude_from_dumps(p_ram, ram_size, false); // the heap may hand it out again
        os::free_aligned(p_ram);
    }
    p_ram = nullptr;
    return 0;
}

k_ram_t::~k_ram_t() { release(); }

void say_memory_lock(const k_ram_t &block, const k_region_t &queues)
{
    bool block_locked = block.cb_physical || block.cb_locked;
    uint64_t need = block.ram_size + queues.size;
    if (block_locked && queues.cb_locked) {
        err_printf(":: memory locked: the buffer block (%u MB) and the output queues (up to %u MB)\n",
                   unsigned(block.ram_size / MB), unsigned(queues.size / MB));
        return;
    }
    std::string what;
    if (!block_locked)
        what = "the buffer block (" + std::to_string(block.ram_size / MB) + " MB)";
    if (!queues.cb_locked)
        what += (what.empty() ? "" : " and ") + std::string("the output queues (up to ") +
                std::to_string(queues.size / MB) + " MB)";
    uint64_t lock_limit = os::lock_limit();
    std::string limit = lock_limit == os::k_no_limit ? "unlimited"
                                                     : std::to_string(lock_limit / 1024) + " KB";
    err_printf("!! memory not locked: %s can go to swap; the lock limit is %s and %u MB are "
               "needed: raise it with ulimit -l, or LimitMEMLOCK= in a systemd unit\n",
               what.c_str(), limit.c_str(), unsigned((need + MB - 1) / MB));
}
