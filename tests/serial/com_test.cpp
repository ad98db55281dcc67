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

TEST(StandardSpeed, KnowsTermiosRates)
{
    EXPECT_EQ(standard_speed(50), speed_t(B50));
    EXPECT_EQ(standard_speed(9600), speed_t(B9600));
    EXPECT_EQ(standard_speed(115200), speed_t(B115200));
    EXPECT_EQ(standard_speed(921600), speed_t(B921600));
    EXPECT_EQ(standard_speed(4000000), speed_t(B4000000));
    for (uint32_t other : {0u, 1u, 14400u, 250000u, 4000001u, 0xFFFFFFFFu})
        EXPECT_EQ(standard_speed(other), speed_t(0)) << other;
}

// Settings that make_termios must undo: cooked mode, flow control, odd
// parity, two stop bits, a read that waits for 5 bytes.
termios cooked_termios()
{
    termios t{};
    t.c_iflag = BRKINT | ICRNL | IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | PARMRK;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL | B38400;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 7;
    cfsetspeed(&t, B38400);
    return t;
}

// Parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
tcflag_t parity_bits(uint8_t parity)
{
    switch (parity) {
    case 1: return PARENB | PARODD;
    case 2: return PARENB;
    case 3: return PARENB | PARODD | CMSPAR;
    case 4: return PARENB | CMSPAR;
    default: return 0;
    }
}

TEST(MakeTermios, EveryFrameFormat)
{
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    for (uint8_t bits = 5; bits <= 8; ++bits)
        for (uint8_t parity = 0; parity <= 4; ++parity)
            for (uint8_t stop = 0; stop <= 2; ++stop) {
                SCOPED_TRACE(testing::Message() << "bits " << unsigned(bits) << " parity "
                                                << unsigned(parity) << " stop "
                                                << unsigned(stop));
                termios t = make_termios(cooked_termios(), 9600, bits, parity, stop);
                EXPECT_EQ(t.c_cflag & CSIZE, sizes[bits - 5]);
                EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), parity_bits(parity));
                EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stop != 0);
                EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
                EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
                EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
                EXPECT_EQ(t.c_iflag & (BRKINT | ICRNL | ISTRIP | INLCR | IGNCR | PARMRK), 0u);
                EXPECT_EQ(t.c_oflag & OPOST, 0u);
                EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
                // A read waits for one byte: with VMIN 0 an empty tty
                // reads as 0 bytes, which is the end of the port.
                EXPECT_EQ(t.c_cc[VMIN], 1);
                EXPECT_EQ(t.c_cc[VTIME], 0);
                EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
                EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
            }
}

TEST(MakeTermios, AStandardRateClearsTheInputSpeedBits)
{
    termios t = cooked_termios();
    t.c_cflag |= CBAUDEX << 16; // an input rate of termios2's (BOTHER) left in place
    t = make_termios(t, 9600, 8, 0, 0);
    EXPECT_EQ(t.c_cflag & CIBAUD, 0u);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
}

TEST(MakeTermios, NonStandardRateLeavesSpeedToTermios2)
{
    termios t = make_termios(cooked_termios(), 250000, 8, 0, 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
}

// A pseudo-terminal pair, closed at the end of the test.
struct pty_pair {
    int master = -1, slave = -1;
    char name[128] = {};
    pty_pair()
    {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            master = slave = -1;
    }
    ~pty_pair()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

// A pty keeps the speed, CSTOPB, PARODD and CMSPAR, but forces CS8 and
// clears PARENB, so only those are read back.
TEST(MakeTermios, PtyKeepsSpeedStopBitsAndParityKind)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    for (uint8_t parity = 0; parity <= 4; ++parity)
        for (uint8_t stop = 0; stop <= 2; ++stop) {
            SCOPED_TRACE(testing::Message() << "parity " << unsigned(parity) << " stop "
                                            << unsigned(stop));
            termios t{};
            ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
            t = make_termios(t, parity == 2 ? 57600 : 19200, 7, parity, stop);
            // The C library re-reads the settings and answers EINVAL when
            // the pty took none of them (it refuses CS7 and PARENB), so
            // only the settings read back count.
            tcsetattr(pty.slave, TCSANOW, &t);
            termios back{};
            ASSERT_EQ(tcgetattr(pty.slave, &back), 0);
            EXPECT_EQ(cfgetospeed(&back), speed_t(parity == 2 ? B57600 : B19200));
            EXPECT_EQ((back.c_cflag & CSTOPB) != 0, stop != 0);
            EXPECT_EQ(back.c_cflag & (PARODD | CMSPAR), parity_bits(parity) & (PARODD | CMSPAR));
            EXPECT_EQ(back.c_cflag & CRTSCTS, 0u);
            EXPECT_EQ(back.c_lflag & (ICANON | ECHO), 0u);
            EXPECT_EQ(back.c_cc[VMIN], 1);
        }
}

TEST(SetCustomBaud, PtyTakesAnyRate)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_EQ(set_custom_baud(pty.slave, 250000), 0);
    kernel_termios2 t2{};
    ASSERT_EQ(ioctl(pty.slave, k_tcgets2, &t2), 0);
    EXPECT_EQ(t2.c_ospeed, 250000u);
    EXPECT_EQ(t2.c_ispeed, 250000u);

    int not_a_tty[2];
    ASSERT_EQ(pipe(not_a_tty), 0);
    EXPECT_EQ(set_custom_baud(not_a_tty[0], 250000), ENOTTY);
    close(not_a_tty[0]);
    close(not_a_tty[1]);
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
