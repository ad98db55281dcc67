// The termios values of a serial line on POSIX and the termios2 calls for
// any rate: first as values, then on pseudo-terminals standing in for
// serial hardware.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "os/posix/termios.h"
#include "os/posix/termios2.h"
#include "tests/pty_pair.h"
#include "tests/serial/termios2.h"

namespace {

TEST(StandardSpeed, KnowsTermiosRates)
{
    EXPECT_EQ(os::standard_speed(50), speed_t(B50));
    EXPECT_EQ(os::standard_speed(9600), speed_t(B9600));
    EXPECT_EQ(os::standard_speed(115200), speed_t(B115200));
    EXPECT_EQ(os::standard_speed(921600), speed_t(B921600));
    EXPECT_EQ(os::standard_speed(4000000), speed_t(B4000000));
    for (uint32_t other : {0u, 1u, 14400u, 250000u, 4000001u, 0xFFFFFFFFu})
        EXPECT_EQ(os::standard_speed(other), speed_t(0)) << other;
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
                termios t = os::make_termios(cooked_termios(), 9600, bits, parity, stop);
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
    t = os::make_termios(t, 9600, 8, 0, 0);
    EXPECT_EQ(t.c_cflag & CIBAUD, 0u);
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
}

TEST(MakeTermios, NonStandardRateLeavesSpeedToTermios2)
{
    termios t = os::make_termios(cooked_termios(), 250000, 8, 0, 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
}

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
            t = os::make_termios(t, parity == 2 ? 57600 : 19200, 7, parity, stop);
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
    ASSERT_EQ(os::set_custom_baud(pty.slave, 250000), 0);
    kernel_termios2 t2{};
    ASSERT_EQ(ioctl(pty.slave, k_tcgets2, &t2), 0);
    EXPECT_EQ(t2.c_ospeed, 250000u);
    EXPECT_EQ(t2.c_ispeed, 250000u);

    int not_a_tty[2];
    ASSERT_EQ(pipe(not_a_tty), 0);
    EXPECT_EQ(os::set_custom_baud(not_a_tty[0], 250000), -ENOTTY);
    close(not_a_tty[0]);
    close(not_a_tty[1]);
}

} // namespace
