// The serial port: COM names, baud rates and the termios settings, first as
// values and then on pseudo-terminals standing in for serial hardware.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "common/state.h"
#include "serial/endpoint.h"
#include "serial/com.h"
#include "serial/lock_file.h"
#include "tests/pty_pair.h"
#include "tests/serial/termios2.h"

namespace {

TEST(ComDeviceName, MapsComAliases)
{
    const struct {
        const char *name, *device;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM2", "/dev/ttyS1"},
        {"COM10", "/dev/ttyS9"},
        {"\\\\.\\COM1", "/dev/ttyS0"},
        {"\\\\.\\COM3", "/dev/ttyS2"},
        {"COM0", "COM0"},
        {"COM", "COM"},
        {"COM1x", "COM1x"},
        {"Con", "Con"},
        {"con", "con"},
        {"-", "-"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
        {"./COM1", "./COM1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(com_device_name(c.name), c.device) << "name: " << c.name;
}

// k_com_open on the process's one endpoint: the corrections, the settings
// that reach the device, and data both ways. A closed endpoint is never
// reopened, so this is the only test that opens it.
TEST(ComOpen, CorrectsOpensAndConfiguresPty)
{
    k_pipe_t &endpoint = h_pipe;
    proc::cb_terminate = false;

    testing::internal::CaptureStdout();
    EXPECT_EQ(k_com_open(endpoint, "/nonexistent/ttyX", 9600, 8, 0, 0, false), -ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open(/nonexistent/ttyX)\n   ^ERROR: 2, No such file or directory\n");
    EXPECT_FALSE(endpoint.is_open());

    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    // The pty's lock file: one left by an earlier run's bridge on a pty of
    // the same number would be said as stale.
    std::string lock_file = lock_file_path(pty.name, k_lock_dir);
    unlink(lock_file.c_str());
    bool lockable = access(k_lock_dir, W_OK) == 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(k_com_open(endpoint, pty.name, 250000, 4, 5, 3, false), 0);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.substr(0, said.find("!! open(")),
              "!! k_com_open()  byte size corrected: 8\n\n"
              "!! k_com_open()  parity value corrected: 0\n\n"
              "!! k_com_open()  number of stop bits corrected: 0\n\n");
    ASSERT_TRUE(endpoint.is_open());
    if (lockable) {
        EXPECT_EQ(said.find("!! open("), std::string::npos) << said;
    }
    EXPECT_EQ(access(lock_file.c_str(), F_OK) == 0, lockable); // held while open
    EXPECT_NE(fcntl(endpoint.read_fd(), F_GETFL) & O_NONBLOCK, 0);

    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    kernel_termios2 t2{};
    ASSERT_EQ(ioctl(pty.slave, k_tcgets2, &t2), 0);
    EXPECT_EQ(t2.c_ospeed, 250000u);

    // Raw bytes both ways, a line feed and a Ctrl-C included.
    const char to_port[] = "ab\n\x03z";
    ASSERT_EQ(write(pty.master, to_port, 5), 5);
    std::string got;
    char buf[64];
    for (int i = 0; i < 10 && got.size() < 5; ++i) {
        size_t n = 0;
        ASSERT_EQ(endpoint.read(buf, sizeof buf, n), 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got, std::string(to_port, 5));

    EXPECT_EQ(endpoint.write("xy\r\n", 4), 0);
    std::string back;
    for (int i = 0; i < 50 && back.size() < 4; ++i) {
        pollfd p{pty.master, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        ssize_t n = read(pty.master, buf, sizeof buf);
        ASSERT_GT(n, 0);
        back.append(buf, size_t(n));
    }
    EXPECT_EQ(back, "xy\r\n");

    EXPECT_EQ(endpoint.close(), 0);
    EXPECT_EQ(endpoint.close(), -1);
    endpoint.release();
    EXPECT_NE(access(lock_file.c_str(), F_OK), 0); // given up with the device
    EXPECT_FALSE(proc::cb_terminate);
}

} // namespace
