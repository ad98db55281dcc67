// The buffer block: the /proc/meminfo fields it is sized from, the heap path
// taken when no huge pages are reserved, its messages on stderr, the wipe
// before it is freed and the second release that finds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <malloc.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ram/ram.h"
#include "tests/sanitized.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

const char *const sample_meminfo =
    "MemTotal:       16314020 kB\n"
    "MemFree:         9016660 kB\n"
    "AnonHugePages:     10240 kB\n"
    "ShmemHugePages:        0 kB\n"
    "HugePages_Total:      16\n"
    "HugePages_Free:       12\n"
    "HugePages_Rsvd:        0\n"
    "HugePages_Surp:        0\n"
    "Hugepagesize:       2048 kB\n"
    "Hugetlb:           32768 kB\n";

TEST(Meminfo, ReadsHugePageSizeAndFreePages)
{
    EXPECT_EQ(meminfo_huge_page_size(sample_meminfo), 2097152u);
    EXPECT_EQ(meminfo_huge_pages_free(sample_meminfo), 12u);

    const char *gigantic = "HugePages_Free:        0\nHugepagesize:    1048576 kB\n";
    EXPECT_EQ(meminfo_huge_page_size(gigantic), 1073741824u);
    EXPECT_EQ(meminfo_huge_pages_free(gigantic), 0u);

    // A kernel without hugetlbfs has neither line.
    const char *none = "MemTotal:       16314020 kB\nAnonHugePages:     10240 kB\n";
    EXPECT_EQ(meminfo_huge_page_size(none), 0u);
    EXPECT_EQ(meminfo_huge_pages_free(none), 0u);
    EXPECT_EQ(meminfo_huge_page_size(""), 0u);
}

std::string file_text(const char *path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint64_t huge_pages_free_here()
{
    return meminfo_huge_pages_free(file_text("/proc/meminfo").c_str());
}

bool has_ipc_lock_capability()
{
    std::istringstream status(file_text("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> CAP_IPC_LOCK) & 1;
    return false;
}

std::string align_line(const k_ram_t &ram, bool locked)
{
    char line[160];
    snprintf(line, sizeof line, ":: page size   2 MB  :: align    4 MB RAM at: 0x%016zx %s\n",
             size_t(ram.p_ram), locked ? "[LOCKED]" : "");
    return line;
}

// A block of two large pages, as the smallest run of the bridge obtains.
class RamHeap : public testing::Test {
protected:
    void SetUp() override
    {
        if (huge_pages_free_here() != 0)
            GTEST_SKIP() << "huge pages are reserved here: the block comes from them";
        if (meminfo_huge_page_size(file_text("/proc/meminfo").c_str()) != 2 * MiB)
            GTEST_SKIP() << "the large page here is not 2 MB";
    }
    void TearDown() override { ram_release_observer = nullptr; }
};

TEST_F(RamHeap, AllocatesAlignedLockedZeroedBlock)
{
    k_ram_t ram;
    ram.cb_verbose = true;
    testing::internal::CaptureStderr();
    int result = ram.alloc(2);
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(result, 0);
    ASSERT_NE(ram.p_ram, nullptr);
    EXPECT_FALSE(ram.cb_physical);
    if (has_ipc_lock_capability()) {
        EXPECT_TRUE(ram.cb_locked);
    }
    EXPECT_EQ(err, align_line(ram, ram.cb_locked));
    EXPECT_EQ(ram.large_page, 2 * MiB);
    EXPECT_EQ(ram.ram_size, 4 * MiB);
    EXPECT_EQ(uintptr_t(ram.p_ram) % ram.large_page, 0u);

    if (ram.cb_locked) {
        size_t nonzero = 0;
        for (uint64_t i = 0; i < ram.ram_size; ++i)
            nonzero += ram.p_ram[i] != 0;
        EXPECT_EQ(nonzero, 0u);
    }
    memset(ram.p_ram, 0xA5, ram.ram_size);
    EXPECT_EQ(ram.p_ram[0], 0xA5);
    EXPECT_EQ(ram.p_ram[ram.ram_size - 1], 0xA5);

    EXPECT_EQ(ram.release(), 0);
    EXPECT_EQ(ram.p_ram, nullptr);
    EXPECT_EQ(ram.release(), -1);
}

// The VmFlags of the mapping that holds address, from /proc/self/smaps.
std::string vm_flags_at(const void *address)
{
    std::istringstream smaps(file_text("/proc/self/smaps"));
    uintptr_t a = uintptr_t(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long lo, hi;
        if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-'))
            inside = a >= lo && a < hi;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// The block holds traffic: a core dump leaves it out, and it is taken back
// in for the heap once freed.
TEST_F(RamHeap, BlockIsLeftOutOfCoreDumps)
{
    k_ram_t ram;
    ASSERT_EQ(ram.alloc(2), 0);
    std::string flags = vm_flags_at(ram.p_ram + ram.ram_size / 2);
    ASSERT_NE(flags, "") << "no mapping for the block";
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    EXPECT_EQ(ram.release(), 0);
}

// Heap memory that comes back from an earlier allocation is not zero by
// itself; a locked block must be zeroed all the same. The allocator is kept
// from returning the earlier block to the system, so that it is reused.
TEST_F(RamHeap, LockedBlockIsZeroedOverReusedHeap)
{
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    void *earlier = aligned_alloc(2 * MiB, 4 * MiB);
    ASSERT_NE(earlier, nullptr);
    memset(earlier, 0xC3, 4 * MiB);
    asm volatile("" : : "r"(earlier) : "memory"); // keep the fill before free
    free(earlier);

    k_ram_t ram;
    ASSERT_EQ(ram.alloc(2), 0);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (!ram.cb_locked)
        GTEST_SKIP() << "the block could not be locked here";
    size_t nonzero = 0;
    for (uint64_t i = 0; i < ram.ram_size; ++i)
        nonzero += ram.p_ram[i] != 0;
    EXPECT_EQ(nonzero, 0u) << (ram.p_ram == earlier ? "reused block" : "fresh block");
}

TEST_F(RamHeap, QuietWithoutVerbose)
{
    k_ram_t ram;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ram.alloc(1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ram.ram_size, 2 * MiB);
}

// What the observer saw: the block is checked while it is still held.
struct wipe_seen {
    bool called = false;
    uint64_t size = 0;
    uint64_t nonzero = 0;
    uint64_t pattern = 0;
};
wipe_seen seen;

void observe_release(const uint8_t *block, uint64_t size)
{
    seen.called = true;
    seen.size = size;
    for (uint64_t i = 0; i < size; ++i) {
        seen.nonzero += block[i] != 0;
        seen.pattern += block[i] == 0x5A;
    }
}

TEST_F(RamHeap, ReleaseWipesLockedBlock)
{
    k_ram_t ram;
    ASSERT_EQ(ram.alloc(2), 0);
    if (!ram.cb_locked)
        GTEST_SKIP() << "the block could not be locked here";
    memset(ram.p_ram, 0x5A, ram.ram_size);
    seen = {};
    ram_release_observer = observe_release;
    EXPECT_EQ(ram.release(), 0);
    EXPECT_TRUE(seen.called);
    EXPECT_EQ(seen.size, 4 * MiB);
    EXPECT_EQ(seen.nonzero, 0u);
}

// Without the right to lock (no CAP_IPC_LOCK, a small memlock limit) the
// block is used unlocked: the align line has no [LOCKED], and release frees
// it without a wipe. Capabilities cannot be had back once dropped, so this
// runs in a child process.
TEST_F(RamHeap, UnlockedBlockWithoutLockRight)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer's mlock does nothing and always succeeds";
#endif
    fflush(stdout);
    fflush(stderr);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDERR_FILENO);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        syscall(SYS_capget, &header, caps);
        caps[0].effective &= ~(1u << CAP_IPC_LOCK);
        caps[0].permitted &= ~(1u << CAP_IPC_LOCK);
        if (syscall(SYS_capset, &header, caps) != 0)
            _exit(10);
        rlimit small{65536, 65536};
        if (setrlimit(RLIMIT_MEMLOCK, &small) != 0)
            _exit(11);
        k_ram_t ram;
        ram.cb_verbose = true;
        if (ram.alloc(2) != 0 || ram.cb_locked || ram.cb_physical)
            _exit(12);
        fprintf(stderr, "address 0x%016zx\n", size_t(ram.p_ram));
        memset(ram.p_ram, 0x5A, ram.ram_size);
        seen = {};
        ram_release_observer = observe_release;
        if (ram.release() != 0 || !seen.called || seen.pattern != 4 * MiB)
            _exit(13);
        _exit(0);
    }
    close(out[1]);
    std::string err;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        err.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;

    // The address is printed after the align line, to rebuild that line.
    size_t at = err.find("address 0x");
    ASSERT_NE(at, std::string::npos) << err;
    k_ram_t shown;
    shown.p_ram = reinterpret_cast<uint8_t *>(std::stoull(err.substr(at + 10), nullptr, 16));
    EXPECT_EQ(err.substr(0, at), align_line(shown, false));
    shown.p_ram = nullptr;
}

TEST_F(RamHeap, ImpossibleSizeFailsWithReport)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer's allocator aborts on an impossible size";
#endif
    k_ram_t ram;
    ram.cb_verbose = true;
    testing::internal::CaptureStderr();
    int result = ram.alloc(uint64_t(1) << 30); // 2^51 bytes: more than an address space
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ram.p_ram, nullptr);
    EXPECT_EQ(err, ":: page size   2 MB  :: align 2147483648 MB RAM at: 0x0000000000000000 \n"
                   "!! _aligned_malloc() failed to allocate RAM!\n"
                   "   ^ERROR: 12, Cannot allocate memory\n");
    EXPECT_EQ(ram.release(), -1);
}

} // namespace
