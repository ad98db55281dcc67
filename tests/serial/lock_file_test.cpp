// UUCP lock files: their names, their text, and taking one in a directory
// of the test's own where other programs' files are laid out by hand (a
// live holder, one that is gone, one that names nobody).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serial/lock_file.h"

namespace {

// A directory of the test's own, removed with what is in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/serbridge-lock-XXXXXX";
        path = mkdtemp(name) ? name : "";
        EXPECT_FALSE(path.empty());
    }
    ~temp_dir()
    {
        std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    void put(const std::string &name, const std::string &text) const
    {
        int fd = open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }
    std::string read(const std::string &name) const
    {
        std::string text;
        int fd = open((path + "/" + name).c_str(), O_RDONLY);
        if (fd < 0)
            return "(none)";
        char buffer[128];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        close(fd);
        return std::string(buffer, n > 0 ? size_t(n) : 0);
    }
};

// The pid of a process that has ended and been reaped.
pid_t gone_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(LockFile, NameIsTheDeviceFileTheLinkLeadsTo)
{
    temp_dir d;
    std::string target = d.path + "/ttyUSB7", link = d.path + "/usb-Vendor_Serial-if00";
    d.put("ttyUSB7", "");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(lock_file_path(link.c_str(), "/run/lock"), "/run/lock/LCK..ttyUSB7");
    EXPECT_EQ(lock_file_path("/dev/ttyS0-not-there", "/x"), "/x/LCK..ttyS0-not-there");
    EXPECT_EQ(lock_file_path("ttyACM0", "/x"), "/x/LCK..ttyACM0");
}

TEST(LockFile, TextIsTenCharactersAndANewline)
{
    EXPECT_EQ(lock_file_text(1234), "      1234\n");
    EXPECT_EQ(lock_file_text(4194304), "   4194304\n");
}

TEST(LockFile, PidOfEachForm)
{
    const int32_t binary = 4321;
    const struct {
        std::string text;
        pid_t pid;
    } cases[] = {
        {"      1234\n", 1234},
        {"1234", 1234},                  // four ASCII digits are no binary pid
        {"  99  \n", 99},
        {std::string(reinterpret_cast<const char *>(&binary), 4), 4321},
        {"", 0},
        {"\n", 0},
        {"abc\n", 0},
        {"12 34\n", 0},
        {"      -5\n", 0},
        {"99999999999\n", 0},            // more digits than a pid has
        {"   5000000\n", 0},             // more than Linux gives
        {std::string("\0\0\0\0", 4), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lock_file_pid(c.text.data(), c.text.size()), c.pid) << '"' << c.text << '"';
}

TEST(LockFile, OursIsWrittenReadableByAllAndRemovedAtRelease)
{
    temp_dir d;
    uucp_lock lock;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lock.take("/dev/ttyUSB3", d.path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lock.path(), d.path + "/LCK..ttyUSB3");
    EXPECT_EQ(d.read("LCK..ttyUSB3"), lock_file_text(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(lock.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    lock.release();
    EXPECT_EQ(d.read("LCK..ttyUSB3"), "(none)");
    EXPECT_TRUE(lock.path().empty());
    lock.release(); // nothing more to do
}

TEST(LockFile, AnotherProgramsFileIsHonouredOrReplaced)
{
    temp_dir d;
    pid_t gone = gone_pid();
    const struct {
        const char *what;
        std::string text;
        int result;
        std::string line; // after "... /dev/ttyS4  "
    } cases[] = {
        {"a live holder", lock_file_text(getppid()), -EBUSY,
         "the device is in use: another program holds its lock file " + d.path +
             "/LCK..ttyS4 (pid " + std::to_string(getppid())},
        {"a holder that is gone", lock_file_text(gone), 0,
         "stale lock file " + d.path + "/LCK..ttyS4 of pid " + std::to_string(gone) +
             " removed\n"},
        {"one of our own pid, left by an earlier run", lock_file_text(getpid()), 0,
         "stale lock file " + d.path + "/LCK..ttyS4 of pid " + std::to_string(getpid())},
        {"no pid", "\n", -EBUSY,
         "the device is in use: its lock file " + d.path + "/LCK..ttyS4 names no process"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        d.put("LCK..ttyS4", c.text);
        uucp_lock lock;
        testing::internal::CaptureStdout();
        EXPECT_EQ(lock.take("/dev/ttyS4", d.path.c_str()), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("open(/dev/ttyS4)  " + c.line), std::string::npos) << out;
        EXPECT_EQ(d.read("LCK..ttyS4"), c.result ? c.text : lock_file_text(getpid()));
        lock.release();
        EXPECT_EQ(d.read("LCK..ttyS4"), c.result ? c.text : "(none)");
    }
}

TEST(LockFile, ADirectoryThatCannotBeWrittenIsSaidAndTheDeviceUsed)
{
    uucp_lock lock;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lock.take("/dev/ttyUSB0", "/nonexistent-lock-dir"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "!! open(/dev/ttyUSB0)  lock file /nonexistent-lock-dir/LCK..ttyUSB0 not written "
              "(No such file or directory): other serial programs cannot see that the device "
              "is in use\n");
    EXPECT_TRUE(lock.path().empty());
}

TEST(LockFile, ReleaseLeavesAFileThatIsNoLongerOurs)
{
    temp_dir d;
    uucp_lock lock;
    ASSERT_EQ(lock.take("/dev/ttyUSB5", d.path.c_str()), 0);
    d.put("LCK..ttyUSB5", lock_file_text(getppid())); // replaced behind our back
    lock.release();
    EXPECT_EQ(d.read("LCK..ttyUSB5"), lock_file_text(getppid()));
}

} // namespace
