// The one block of memory that holds every buffer of the bridge. It never goes
// to swap: huge pages when some are reserved and the process may lock memory,
// otherwise heap memory aligned to the large-page size and locked with mlock.
// It is left out of core dumps, and wiped before it is freed.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint64_t k_default_large_page = 2 * 1024 * 1024;

// Hugepagesize from a /proc/meminfo text, in bytes; 0 when absent.
uint64_t meminfo_huge_page_size(const char *meminfo);
// HugePages_Free from a /proc/meminfo text; 0 when absent.
uint64_t meminfo_huge_pages_free(const char *meminfo);

// The large-page size; sets *supported when the system reports one.
uint64_t large_page_minimum(bool *supported);

// 0 when the process may lock `bytes` of memory (CAP_IPC_LOCK, or a memlock
// limit raised high enough) and huge pages are reserved; otherwise the
// -errno that tells why not. Raises the soft memlock limit toward the hard limit.
int enable_lock_memory(uint64_t bytes);

struct k_region_t;
struct k_ram_t;

// Says in one line on stderr what of the buffer block and the queue region
// is locked, and when something is not, the lock limit, what is needed and
// how to raise it. Main thread, at set-up.
void say_memory_lock(const k_ram_t &block, const k_region_t &queues);

// Called by release with the block after its wipe, just before it is freed;
// null except in tests, which check the wipe through it.
extern void (*ram_release_observer)(const uint8_t *block, uint64_t size);

struct k_ram_t {
    bool cb_physical = false;  // the block is huge-page memory
    bool cb_locked = false;    // the heap block is locked with mlock
    uint64_t pages_requested = 0;
    uint64_t pages = 0;
    bool cb_verbose = false;   // print the allocation messages
    uint64_t granularity = 0;  // the system page size
    uint64_t units = 0;        // block size in large pages
    uint64_t large_page = 0;
    uint64_t ram_size = 0;
    uint8_t *p_ram = nullptr;

    // Obtains units large pages. Returns 0 when p_ram is set, -1 when no
    // memory could be had (reported on stderr). Main thread.
    int alloc(uint64_t units);
    // Wipes and frees the block. Returns 0, or -1 when none is held.
    int release();
    ~k_ram_t();

private:
    uint8_t *alloc_physical(uint64_t size);
    void alloc_heap();
};
