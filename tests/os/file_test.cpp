// Open files through the platform layer: reads and writes on a socket
// pair, the cancel event that cuts a wait short from another thread, the
// hang-up seen without a read, and files published whole by path.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "os/error.h"
#include "os/file.h"
#include "os/path.h"
#include "os/process.h"

namespace {

struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd); }
    ~socket_pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

TEST(File, ReadsWritesAndSaysWhenEmpty)
{
    socket_pair s;
    ASSERT_GE(s.fd[0], 0);
    char buf[8];
    EXPECT_EQ(os::read(s.fd[0], buf, sizeof buf), -EAGAIN);
    EXPECT_EQ(os::write(s.fd[1], "hello", 5), 5);
    EXPECT_EQ(os::wait_ready(s.fd[0], false, os::k_no_file), os::k_ready);
    EXPECT_EQ(os::read(s.fd[0], buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_FALSE(os::hung_up(s.fd[0]));
    close(s.fd[1]);
    s.fd[1] = -1;
    EXPECT_TRUE(os::hung_up(s.fd[0]));
    EXPECT_EQ(os::read(s.fd[0], buf, sizeof buf), 0); // the end
}

TEST(File, CancelEventEndsAWaitFromAnotherThread)
{
    socket_pair s;
    os::file_handle event = os::k_no_file;
    ASSERT_EQ(os::event_open(&event), 0);
    std::thread canceller([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        os::event_signal(event);
    });
    EXPECT_EQ(os::wait_ready(s.fd[0], false, event), os::k_cancelled);
    canceller.join();
    // Still set until drained: a second wait ends at once.
    EXPECT_EQ(os::wait_ready(s.fd[0], false, event), os::k_cancelled);
    os::event_drain(event);
    ASSERT_EQ(os::write(s.fd[1], "x", 1), 1);
    EXPECT_EQ(os::wait_ready(s.fd[0], false, event), os::k_ready);
    os::close(event);
}

TEST(File, NonblockingModeIsGivenBack)
{
    socket_pair s;
    int before = os::set_nonblocking(s.fd[0], false);
    ASSERT_GE(before, 0);
    EXPECT_EQ(os::set_nonblocking(s.fd[0], true) & O_NONBLOCK, 0); // was blocking
    os::restore_mode(s.fd[0], before);
    char c;
    EXPECT_EQ(os::read(s.fd[0], &c, 1), -EAGAIN); // non-blocking again
}

TEST(File, OpenDeviceReportsTheSystemsReason)
{
    os::file_handle h = os::k_no_file;
    int error = os::open_device("/nonexistent/ttyX", &h);
    EXPECT_EQ(error, -ENOENT);
    EXPECT_EQ(os::error_text(error), "No such file or directory");
    EXPECT_EQ(h, os::k_no_file);
}

// A scratch directory, removed with what is in it.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char templ[] = "/tmp/os_path_test_XXXXXX";
        path = mkdtemp(templ) ? templ : "";
    }
    ~scratch_dir() { std::system(("rm -rf " + path).c_str()); }
};

TEST(Path, PublishedFileAppearsWholeOnce)
{
    scratch_dir d;
    ASSERT_FALSE(d.path.empty());
    std::string temporary = d.path + "/tmp", target = d.path + "/LCK..x";
    EXPECT_EQ(os::publish_file(temporary.c_str(), target.c_str(), "1234\n", 5), 0);
    EXPECT_EQ(os::publish_file(temporary.c_str(), target.c_str(), "5678\n", 5), -EEXIST);
    char text[16];
    EXPECT_EQ(os::read_head(target.c_str(), text, sizeof text), 5);
    EXPECT_EQ(std::string(text, 5), "1234\n");
    os::path_kind kind;
    EXPECT_EQ(os::kind_of(temporary.c_str(), false, &kind), -ENOENT); // never left behind
    ASSERT_EQ(os::kind_of(target.c_str(), false, &kind), 0);
    EXPECT_EQ(kind, os::path_kind::regular);
    // A link is not followed: a lock file must be a file of its own.
    std::string link = d.path + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(os::read_head(link.c_str(), text, sizeof text), -ELOOP);
    EXPECT_EQ(os::real_path(link.c_str()), os::real_path(target.c_str()));
    EXPECT_EQ(os::remove_file(target.c_str()), 0);
    EXPECT_EQ(os::remove_file(target.c_str()), -ENOENT);
}

TEST(Process, OwnProcessRunsAndHasItsName)
{
    EXPECT_EQ(os::process_id(), long(getpid()));
    EXPECT_TRUE(os::process_runs(os::process_id()));
    EXPECT_TRUE(os::process_runs(1)); // init, another user's: EPERM is life too
    EXPECT_EQ(os::process_name(os::process_id()), "os_tests");
    EXPECT_EQ(os::process_name(0), "?");
}

} // namespace
