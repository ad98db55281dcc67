// The endpoint's file layer on real descriptors: reads, cancels and closes
// from other threads, the end of the peer, a write larger than the socket
// buffer and a cancelled one; then the named pipe as a Unix-domain socket:
// its path, its owner-only socket file and what create does with a file
// that is already there.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/state.h"
#include "serial/file.h"
#include "serial/pipe.h"

namespace {

using namespace std::chrono_literals;

// How long a blocked call may take to react to what wakes it.
constexpr auto k_reaction = 5s;
// Long enough for the other thread to be inside its poll.
constexpr auto k_settle = 100ms;

// Wakes for good whatever still waits on the endpoint when a test leaves
// early, so that no future blocks its destruction.
struct wake_on_exit {
    k_file_t &file;
    ~wake_on_exit() { file.interrupt(); }
};

class FileOnSocket : public testing::Test {
protected:
    void SetUp() override
    {
        proc::cb_terminate = false;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(file.adopt(sv[0], true), 0);
        sv[0] = -1; // the endpoint owns it now
    }
    void TearDown() override
    {
        file.close(); // a second close after a test that closed does nothing
        proc::cb_terminate = false;
        if (sv[1] >= 0)
            close(sv[1]);
    }
    void close_peer()
    {
        close(sv[1]);
        sv[1] = -1;
    }

    int sv[2] = {-1, -1};
    k_file_t file;
};

TEST_F(FileOnSocket, AdoptedEndpointIsNonBlocking)
{
    EXPECT_TRUE(file.is_open());
    EXPECT_TRUE(file.cb_async);
    EXPECT_NE(fcntl(file.read_fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(FileOnSocket, BlockedReadGetsWhatThePeerSends)
{
    char buf[64];
    size_t n = 0;
    auto reading = std::async(std::launch::async, [&] { return file.read(buf, sizeof buf, n); });
    wake_on_exit guard{file};
    EXPECT_EQ(reading.wait_for(k_settle), std::future_status::timeout) << "read did not wait";
    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    ASSERT_EQ(reading.wait_for(k_reaction), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0);
    EXPECT_EQ(std::string(buf, n), "hello");
}

TEST_F(FileOnSocket, CancelEndsBlockedReadOnceAndQuietly)
{
    char buf[64];
    size_t n = 99;
    testing::internal::CaptureStdout();
    auto reading = std::async(std::launch::async, [&] { return file.read(buf, sizeof buf, n); });
    wake_on_exit guard{file};
    std::this_thread::sleep_for(k_settle);
    file.cancel_read();
    ASSERT_EQ(reading.wait_for(k_reaction), std::future_status::ready);
    EXPECT_EQ(reading.get(), -ECANCELED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(file.is_open());
    EXPECT_FALSE(proc::cb_terminate);

    // The cancel was used up: the next read waits for data again.
    auto next = std::async(std::launch::async, [&] { return file.read(buf, sizeof buf, n); });
    wake_on_exit guard_next{file};
    EXPECT_EQ(next.wait_for(k_settle), std::future_status::timeout) << "cancelled twice";
    ASSERT_EQ(write(sv[1], "z", 1), 1);
    ASSERT_EQ(next.wait_for(k_reaction), std::future_status::ready);
    EXPECT_EQ(next.get(), 0);
    EXPECT_EQ(std::string(buf, n), "z");
}

TEST_F(FileOnSocket, CloseWakesBlockedReadWhileStopping)
{
    char buf[64];
    size_t n = 0;
    testing::internal::CaptureStdout();
    auto reading = std::async(std::launch::async, [&] { return file.read(buf, sizeof buf, n); });
    wake_on_exit guard{file};
    std::this_thread::sleep_for(k_settle);
    proc::cb_terminate = true;
    EXPECT_EQ(file.close(), 0);
    ASSERT_EQ(reading.wait_for(k_reaction), std::future_status::ready);
    EXPECT_EQ(reading.get(), -EINTR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.close(), -1);
    // A read after the close does not touch the descriptor.
    EXPECT_EQ(file.read(buf, sizeof buf, n), -EINTR);
}

TEST_F(FileOnSocket, PeerClosedIsBrokenPipe)
{
    close_peer();
    char buf[16];
    size_t n = 99;
    auto reading =
        std::async(std::launch::async, [&] { return file.read_raw(buf, sizeof buf, n); });
    wake_on_exit guard{file};
    ASSERT_EQ(reading.wait_for(k_reaction), std::future_status::ready);
    EXPECT_EQ(reading.get(), -EPIPE);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(file.is_open()) << "read_raw reports nothing and closes nothing";
}

TEST_F(FileOnSocket, PeerClosedEndsTheBridge)
{
    close_peer();
    char buf[16];
    size_t n = 0;
    testing::internal::CaptureStdout();
    auto reading = std::async(std::launch::async, [&] { return file.read(buf, sizeof buf, n); });
    wake_on_exit guard{file};
    bool ended = reading.wait_for(k_reaction) == std::future_status::ready;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "h_pipe.read()\n   ^ERROR: 32, Broken pipe\n");
    ASSERT_TRUE(ended);
    EXPECT_EQ(reading.get(), -EPIPE);
    EXPECT_EQ(file.last_error, uint32_t(EPIPE));
    EXPECT_TRUE(proc::cb_terminate);
    EXPECT_FALSE(file.is_open());
}

// A failure that comes while the read waits is the wait's.
TEST_F(FileOnSocket, PeerClosingDuringTheWaitIsReportedAsTheWait)
{
    char buf[16];
    size_t n = 0;
    testing::internal::CaptureStdout();
    auto reading = std::async(std::launch::async, [&] { return file.read(buf, sizeof buf, n); });
    wake_on_exit guard{file};
    std::this_thread::sleep_for(k_settle);
    close_peer();
    bool ended = reading.wait_for(k_reaction) == std::future_status::ready;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "h_pipe.async_wait_r()\n   ^ERROR: 32, Broken pipe\n");
    ASSERT_TRUE(ended);
    EXPECT_EQ(reading.get(), -EPIPE);
    EXPECT_TRUE(proc::cb_terminate);
    EXPECT_FALSE(file.is_open());
}

TEST_F(FileOnSocket, PeerClosedWhileStoppingIsQuiet)
{
    close_peer();
    proc::cb_terminate = true;
    char buf[16];
    size_t n = 0;
    testing::internal::CaptureStdout();
    auto reading = std::async(std::launch::async, [&] { return file.read(buf, sizeof buf, n); });
    bool ended = reading.wait_for(k_reaction) == std::future_status::ready;
    EXPECT_TRUE(file.is_open());
    wake_on_exit guard{file};
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(ended);
    EXPECT_EQ(reading.get(), -EPIPE);
}

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> data(size);
    uint32_t x = 12345;
    for (uint8_t &b : data) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    return data;
}

// Reads size bytes from fd, giving up when nothing comes for k_reaction.
std::vector<uint8_t> read_exactly(int fd, size_t size)
{
    std::vector<uint8_t> got;
    got.reserve(size);
    std::vector<uint8_t> buf(1 << 16);
    while (got.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(k_reaction).count())) != 1)
            break;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return got;
}

// Runs a write on a thread of its own; begun is set just before it starts.
std::future<int> start_write(k_file_t &file, const std::vector<uint8_t> &data,
                             std::promise<void> &begun)
{
    return std::async(std::launch::async, [&file, &data, &begun] {
        begun.set_value();
        return file.write(data.data(), data.size());
    });
}

TEST_F(FileOnSocket, LargeWriteFinishesWhileThePeerReads)
{
    const std::vector<uint8_t> data = pattern(8 << 20);
    auto reader = std::async(std::launch::async, [&] { return read_exactly(sv[1], data.size()); });
    std::promise<void> begun;
    auto writing = start_write(file, data, begun);
    wake_on_exit guard{file};
    ASSERT_EQ(writing.wait_for(k_reaction * 2), std::future_status::ready);
    EXPECT_EQ(writing.get(), 0);
    EXPECT_EQ(file.write_error, 0u);
    ASSERT_EQ(reader.wait_for(k_reaction * 2), std::future_status::ready);
    std::vector<uint8_t> got = reader.get();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes differ";
}

TEST_F(FileOnSocket, SmallWriteIsDoneAtOnce)
{
    EXPECT_EQ(file.write("ping", 4), 0);
    EXPECT_EQ(file.write_error, 0u);
    EXPECT_EQ(read_exactly(sv[1], 4), (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
}

// Two threads writing at once: each buffer arrives whole, never cut into by
// the other.
TEST_F(FileOnSocket, ConcurrentWritesDoNotInterleave)
{
    const std::vector<uint8_t> a(3 << 20, 'a'), b(3 << 20, 'b');
    auto reader = std::async(std::launch::async,
                             [&] { return read_exactly(sv[1], a.size() + b.size()); });
    std::promise<void> begun_a, begun_b;
    auto wa = start_write(file, a, begun_a);
    auto wb = start_write(file, b, begun_b);
    wake_on_exit guard{file};
    ASSERT_EQ(wa.wait_for(k_reaction * 2), std::future_status::ready);
    ASSERT_EQ(wb.wait_for(k_reaction * 2), std::future_status::ready);
    EXPECT_EQ(wa.get(), 0);
    EXPECT_EQ(wb.get(), 0);
    std::vector<uint8_t> got = reader.get();
    ASSERT_EQ(got.size(), a.size() + b.size());
    size_t changes = 0;
    for (size_t i = 1; i < got.size(); ++i)
        changes += got[i] != got[i - 1];
    EXPECT_EQ(changes, 1u) << "the two buffers interleaved";
}

// A write of more than the socket holds, left waiting for room (nobody
// reads) until `interrupt` runs on this thread; then the write's result and
// what it printed.
struct stuck_write_result {
    int result;
    std::string out;
};

template <typename F>
stuck_write_result interrupt_stuck_write(k_file_t &file, F interrupt)
{
    const std::vector<uint8_t> data = pattern(4 << 20);
    testing::internal::CaptureStdout();
    std::promise<void> begun;
    auto writing = start_write(file, data, begun);
    wake_on_exit guard{file};
    bool started = begun.get_future().wait_for(k_reaction) == std::future_status::ready;
    std::this_thread::sleep_for(k_settle);
    interrupt();
    bool ended = started && writing.wait_for(k_reaction) == std::future_status::ready;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended) << "the write did not end";
    return {ended ? writing.get() : 0, out};
}

// A cancel from another thread: no report either way; while running it ends
// the bridge, while stopping it is a quiet stop that leaves the endpoint as
// it is.
TEST_F(FileOnSocket, CancelledWriteEndsTheBridgeWithoutReport)
{
    stuck_write_result r = interrupt_stuck_write(file, [this] { file.cancel_write(); });
    EXPECT_EQ(r.result, -ECANCELED);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file.write_error, uint32_t(ECANCELED));
    EXPECT_TRUE(proc::cb_terminate);
    EXPECT_FALSE(file.is_open());
}

TEST_F(FileOnSocket, CancelledWriteWhileStoppingIsQuiet)
{
    proc::cb_terminate = true;
    stuck_write_result r = interrupt_stuck_write(file, [this] { file.cancel_write(); });
    EXPECT_EQ(r.result, -ECANCELED);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(file.is_open());
}

// A write that fails at once is reported as the write; one that fails after
// it had to wait for room, as the wait.
TEST_F(FileOnSocket, WriteToClosedPeerIsReported)
{
    signal(SIGPIPE, SIG_IGN); // as the bridge does at start
    close_peer();
    testing::internal::CaptureStdout();
    EXPECT_EQ(file.write("x", 1), -EPIPE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "h_pipe.write()\n   ^ERROR: 32, Broken pipe\n");
    EXPECT_EQ(file.write_error, uint32_t(EPIPE));
    EXPECT_TRUE(proc::cb_terminate);
    EXPECT_FALSE(file.is_open());
}

TEST_F(FileOnSocket, PeerLeavingDuringAWaitingWriteIsReportedAsTheWait)
{
    signal(SIGPIPE, SIG_IGN);
    stuck_write_result r = interrupt_stuck_write(file, [this] { close_peer(); });
    EXPECT_TRUE(r.result == -EPIPE || r.result == -ECONNRESET) << r.result;
    EXPECT_EQ(r.out.rfind("h_pipe.async_wait_w()\n", 0), 0u) << r.out;
    EXPECT_TRUE(proc::cb_terminate);
}

// ---- named pipe ----------------------------------------------------------

class PipePath : public testing::Test {
protected:
    void SetUp() override
    {
        const char *old = getenv("XDG_RUNTIME_DIR");
        had_dir = old != nullptr;
        if (old)
            saved_dir = old;
    }
    void TearDown() override
    {
        if (had_dir)
            setenv("XDG_RUNTIME_DIR", saved_dir.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    bool had_dir = false;
    std::string saved_dir;
};

TEST_F(PipePath, NameGoesIntoThePipeDirectory)
{
    setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(pipe_path("com_pipe"), "/run/user/1234/com_pipe");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(pipe_path("com_pipe"), "/tmp/com_pipe");
}

TEST_F(PipePath, PathIsKept)
{
    setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(pipe_path("/var/run/bridge.sock"), "/var/run/bridge.sock");
    EXPECT_EQ(pipe_path("./bridge.sock"), "./bridge.sock");
    EXPECT_EQ(pipe_path("sub/bridge.sock"), "sub/bridge.sock");
}

TEST_F(PipePath, TooLongForSocketAddressIsRefused)
{
    const size_t room = sizeof(sockaddr_un::sun_path) - 1; // and its terminator
    const std::string fits = "/" + std::string(room - 1, 'a');
    EXPECT_EQ(pipe_path(fits.c_str()), fits);
    EXPECT_EQ(pipe_path((fits + "a").c_str()), "");

    setenv("XDG_RUNTIME_DIR", "/tmp", 1);
    const std::string name(room - 5, 'b'); // "/tmp/" takes the other 5
    EXPECT_EQ(pipe_path(name.c_str()), "/tmp/" + name);
    EXPECT_EQ(pipe_path((name + "b").c_str()), "");
}

// A private directory for socket files, removed with what is left in it.
class PipeCreate : public PipePath {
protected:
    void SetUp() override
    {
        PipePath::SetUp();
        proc::cb_terminate = false;
        char templ[] = "/tmp/pipe_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        path = dir + "/p";
    }
    void TearDown() override
    {
        for (k_pipe_t *p : {&server, &client})
            p->interrupt(); // wakes a create still waiting for its client
        if (waiting.valid())
            waiting.wait();
        unlink(path.c_str());
        unlink((dir + "/named").c_str());
        rmdir(dir.c_str());
        proc::cb_terminate = false;
        PipePath::TearDown();
    }

    // Starts server.create(name, false) in a thread of its own.
    void start_create(const std::string &name)
    {
        waiting = std::async(std::launch::async,
                             [this, name] { return server.create(name.c_str(), false); });
    }
    // Waits until the socket file exists; false after k_reaction.
    bool wait_for_socket(const std::string &at, struct stat &st)
    {
        auto until = std::chrono::steady_clock::now() + k_reaction;
        while (std::chrono::steady_clock::now() < until) {
            if (lstat(at.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // The result of the create running in its thread.
    int create_result()
    {
        if (waiting.wait_for(k_reaction) != std::future_status::ready)
            return -1000;
        return waiting.get();
    }

    std::string dir, path;
    k_pipe_t server, client;
    std::future<int> waiting;
};

// Connects to the pipe; a socket file that exists but does not listen yet
// (between the bridge's bind and listen) is tried again for a while.
int connect_raw(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        int error = errno;
        close(fd);
        if (error != ECONNREFUSED || std::chrono::steady_clock::now() > until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(PipeCreate, OwnerOnlySocketRemovedOnceClientConnects)
{
    start_create(path);
    struct stat st;
    ASSERT_TRUE(wait_for_socket(path, st)) << "no socket file at " << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0600, 0600u) << std::oct << st.st_mode;
    EXPECT_EQ(waiting.wait_for(k_settle), std::future_status::timeout) << "did not wait";

    int fd = connect_raw(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(create_result(), 0);
    EXPECT_TRUE(server.is_open());
    EXPECT_EQ(server.last_error, 0u);
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "socket file left behind";

    ASSERT_EQ(write(fd, "to bridge", 9), 9);
    char buf[32];
    size_t n = 0;
    EXPECT_EQ(server.read(buf, sizeof buf, n), 0);
    EXPECT_EQ(std::string(buf, n), "to bridge");
    EXPECT_EQ(server.write("to client", 9), 0);
    std::vector<uint8_t> got = read_exactly(fd, 9);
    EXPECT_EQ(std::string(got.begin(), got.end()), "to client");
    close(fd);

    EXPECT_EQ(server.create(path.c_str(), false), -EALREADY) << "already open";
    EXPECT_EQ(server.last_error, 0xFFFFFFFFu);
}

TEST_F(PipeCreate, NameWithoutSlashMeetsOpenExisting)
{
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    start_create("named");
    struct stat st;
    ASSERT_TRUE(wait_for_socket(dir + "/named", st));
    testing::internal::CaptureStdout();
    int opened = client.create("named", true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(create_result(), 0);
    ASSERT_TRUE(client.is_open());
    EXPECT_TRUE(client.cb_async);

    EXPECT_EQ(client.write("abc", 3), 0);
    char buf[8];
    size_t n = 0;
    EXPECT_EQ(server.read(buf, sizeof buf, n), 0);
    EXPECT_EQ(std::string(buf, n), "abc");
}

TEST_F(PipeCreate, OpenExistingWithoutServerIsReported)
{
    testing::internal::CaptureStdout();
    int result = client.create(path.c_str(), true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open(" + path + ")\n   ^ERROR: 2, No such file or directory\n");
    EXPECT_EQ(result, -ENOENT);
    EXPECT_EQ(client.last_error, uint32_t(ENOENT));
    EXPECT_FALSE(client.is_open());
}

TEST_F(PipeCreate, RegularFileIsNeverReplaced)
{
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep me", f);
        fclose(f);
    }
    testing::internal::CaptureStdout();
    start_create(path);
    EXPECT_EQ(create_result(), -EEXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server.last_error, uint32_t(EEXIST));
    EXPECT_FALSE(server.is_open());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    char buf[16] = {};
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 7u);
    fclose(f);
    EXPECT_STREQ(buf, "keep me");
}

int bound_socket(const std::string &path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (listening && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(PipeCreate, StaleSocketIsReplaced)
{
    int old = bound_socket(path, true);
    ASSERT_GE(old, 0);
    close(old); // the file stays, nobody accepts on it
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);

    start_create(path);
    auto until = std::chrono::steady_clock::now() + k_reaction;
    struct stat now {};
    while (std::chrono::steady_clock::now() < until &&
           !(lstat(path.c_str(), &now) == 0 && (now.st_mode & 077) == 0))
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(S_ISSOCK(now.st_mode));
    EXPECT_EQ(now.st_mode & 077, 0u) << "the stale socket was not replaced";

    int fd = connect_raw(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(create_result(), 0);
    EXPECT_TRUE(server.is_open());
    close(fd);
}

TEST_F(PipeCreate, LiveSocketIsLeftToItsServer)
{
    int live = bound_socket(path, true);
    ASSERT_GE(live, 0);
    start_create(path);
    EXPECT_EQ(create_result(), -EADDRINUSE);
    EXPECT_FALSE(server.is_open());
    // The server's socket file is still there and still answers.
    int fd = connect_raw(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    close(live);
}

// A second create on a name whose first bridge still waits for its client
// is refused without touching the first one's socket: the first still gets
// its client, and no lock file is left behind.
TEST_F(PipeCreate, SecondCreateOnTheNameLeavesTheFirstItsClient)
{
    start_create(path);
    struct stat st;
    ASSERT_TRUE(wait_for_socket(path, st));
    k_pipe_t second;
    EXPECT_EQ(second.create(path.c_str(), false), -EADDRINUSE);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(waiting.wait_for(k_settle), std::future_status::timeout)
        << "the first create ended: the second one's probe was taken for its client";

    int fd = connect_raw(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(create_result(), 0);
    ASSERT_EQ(write(fd, "mine", 4), 4);
    char buf[8];
    size_t n = 0;
    EXPECT_EQ(server.read(buf, sizeof buf, n), 0);
    EXPECT_EQ(std::string(buf, n), "mine");
    close(fd);
    EXPECT_NE(lstat((path + ".lock").c_str(), &st), 0) << "lock file left behind";
}

// What is at the path when the create ends is removed only when it is still
// the socket the create made.
TEST_F(PipeCreate, AFilePutAtThePathIsNeverRemoved)
{
    start_create(path);
    struct stat st;
    ASSERT_TRUE(wait_for_socket(path, st));
    const std::string other = dir + "/other";
    FILE *f = fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not yours", f);
    fclose(f);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    server.interrupt(); // a stop request ends the wait
    EXPECT_NE(create_result(), 0);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the file at the path was removed";
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(PipeCreate, NameTooLongIsRefused)
{
    const std::string name = "/" + std::string(200, 'n');
    testing::internal::CaptureStdout();
    start_create(name);
    EXPECT_EQ(create_result(), -ENAMETOOLONG);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the caller reports a failed create";
    EXPECT_EQ(server.last_error, uint32_t(ENAMETOOLONG));

    testing::internal::CaptureStdout();
    EXPECT_EQ(client.create(name.c_str(), true), -ENAMETOOLONG);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open(" + name + ")\n   ^ERROR: 36, File name too long\n");
    EXPECT_FALSE(client.is_open());
}

} // namespace
