// Memory straight from the system: mappings of huge pages and of plain
// pages, aligned heap blocks, and the calls that keep traffic out of swap
// and core dumps (locks, dump exclusion, wipes that the compiler keeps).
#pragma once
#include <cstdint>

namespace os {

// The system's page size in bytes. Any thread.
std::uint64_t page_size();

// Maps size bytes of huge pages, populated at once. Returns 0 with *out
// set, or a negative error code (-ENOMEM: no huge pages reserved). Main
// thread.
int map_huge_pages(std::uint64_t size, std::uint8_t **out);

// Maps size bytes of plain memory starting on an alignment boundary (a
// power of two); the slack around it goes back at once. Returns 0 with
// *out set, or a negative error code. Main thread.
int map_aligned(std::uint64_t size, std::uint64_t alignment, std::uint8_t **out);

// Unmaps what map_huge_pages or map_aligned gave. Main thread.
void unmap(std::uint8_t *p, std::uint64_t size);

// A heap block of size bytes on an alignment boundary, freed with
// free_aligned; null when none could be had, with the negative error code
// in *error. Main thread.
std::uint8_t *alloc_aligned(std::uint64_t alignment, std::uint64_t size, int *error);
void free_aligned(std::uint8_t *p);

// Leaves the memory out of core dumps (exclude), or lets it in again.
// Failures are ignored: a dump is an exception. Any thread.
void exclude_from_dumps(std::uint8_t *p, std::uint64_t size, bool exclude);

// Asks for transparent huge pages under the range; a hint. Any thread.
void prefer_huge_pages(std::uint8_t *p, std::uint64_t size);

// Locks the pages in memory now (lock_memory) or as they are first touched
// (lock_on_fault). 0 or a negative error code. Main thread.
int lock_memory(std::uint8_t *p, std::uint64_t size);
int lock_on_fault(std::uint8_t *p, std::uint64_t size);
// Unlocks the pages. The call goes to the kernel even where a sanitizer's
// runtime turns the library's unlock into nothing. Any thread.
void unlock_memory(std::uint8_t *p, std::uint64_t size);

// Gives whole pages back to the system: they stop counting as resident and
// read as zeroes when next touched. Any thread.
void discard_pages(std::uint8_t *p, std::uint64_t size);

// Sets n bytes to zero in a way that the compiler does not drop. Any thread.
void wipe(void *p, std::uint64_t n);

// Whether the process may lock any amount of memory (CAP_IPC_LOCK on
// Linux). Any thread.
bool may_lock_any_memory();

// The soft limit of locked memory in bytes; k_no_limit when unlimited, 0
// when it cannot be read. Any thread.
constexpr std::uint64_t k_no_limit = ~std::uint64_t(0);
std::uint64_t lock_limit();
// Lifts the soft limit of locked memory to the hard one. Main thread.
void raise_lock_limit();

} // namespace os
