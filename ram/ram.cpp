// The locked buffer block: huge pages, or locked aligned heap memory.
#include "ram/ram.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/console.h"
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

bool has_cap_ipc_lock()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32));
}

// The counterpart of raising the working set: lift the soft memlock limit to
// the hard one, so that mlock of the block can succeed without privileges.
void raise_memlock_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_MEMLOCK, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_MEMLOCK, &lim);
    }
}

bool memlock_limit_covers(uint64_t bytes)
{
    rlimit lim{};
    return getrlimit(RLIMIT_MEMLOCK, &lim) == 0 &&
           (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= bytes);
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
    raise_memlock_limit();
    if (!has_cap_ipc_lock() && !memlock_limit_covers(bytes))
        return -EPERM;
    // Huge pages come only from the reserved pool; with none reserved (the
    // usual case) the right to use them is as good as missing.
    if (meminfo_huge_pages_free(read_meminfo().c_str()) == 0)
        return -ENOMEM;
    return 0;
}

uint8_t *k_ram_t::alloc_physical(uint64_t size)
{
    uint64_t p = uint64_t(sysconf(_SC_PAGESIZE));
    pages_requested = pages = size / p;
    void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
    int error = errno;
    bool mapped = address != MAP_FAILED;
    if (!mapped) {
        address = nullptr;
        pages = 0;
    }
    if (!mapped || cb_verbose)
        err_printf(":: AWE %9u MB physical RAM at: 0x%016zx\n", unsigned(p * pages / MB),
                   size_t(address));
    if (mapped) {
        madvise(address, size, MADV_DONTDUMP); // it holds traffic
        return static_cast<uint8_t *>(address);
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
    errno = error;
    return nullptr;
}

void k_ram_t::alloc_heap()
{
    raise_memlock_limit();
    p_ram = static_cast<uint8_t *>(aligned_alloc(large_page, ram_size));
    int error = errno;
    if (p_ram)
        madvise(p_ram, ram_size, MADV_DONTDUMP); // it holds traffic
    cb_locked = p_ram && mlock(p_ram, ram_size) == 0;
    if (cb_verbose)
        err_printf(":: align %4u MB RAM at: 0x%016zx %s\n", unsigned(ram_size / MB),
                   size_t(p_ram), cb_locked ? "[LOCKED]" : "");
    if (cb_locked)
        explicit_bzero(p_ram, ram_size);
    errno = error;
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
        explicit_bzero(p_ram, ram_size);
    if (ram_release_observer)
        ram_release_observer(p_ram, ram_size);
    if (cb_physical) {
        munmap(p_ram, ram_size);
    } else {
        if (cb_locked)
            munlock(p_ram, ram_size);
        madvise(p_ram, ram_size, MADV_DODUMP); // the heap may hand it out again
        free(p_ram);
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
    rlimit lim{};
    getrlimit(RLIMIT_MEMLOCK, &lim);
    std::string limit = lim.rlim_cur == RLIM_INFINITY ? "unlimited"
                                                      : std::to_string(lim.rlim_cur / 1024) + " KB";
    err_printf("!! memory not locked: %s can go to swap; the lock limit is %s and %u MB are "
               "needed: raise it with ulimit -l, or LimitMEMLOCK= in a systemd unit\n",
               what.c_str(), limit.c_str(), unsigned((need + MB - 1) / MB));
}
