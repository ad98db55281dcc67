// The serial line under remote control, on pseudo-terminals standing in for
// a serial port (what a pty holds and what it does not) and on a socket
// pair standing in for a pipe endpoint, each setting read back with termios
// independently of the code under test.
#include <gtest/gtest.h>

#include <cerrno>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "serial/control.h"
#include "tests/serial/termios2.h"

namespace {

struct pty_pair {
    int master = -1, slave = -1;
    // Raw, as the bridge opens a port: a canonical pty would hold its input
    // back until a line ends.
    pty_pair()
    {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t = attrs();
        cfmakeraw(&t);
        EXPECT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }
    ~pty_pair()
    {
        close(master);
        close(slave);
    }
    termios attrs() const
    {
        termios t{};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
    uint32_t speed() const { return termios2().c_ospeed; }
    uint32_t input_speed() const { return termios2().c_ispeed; }
    kernel_termios2 termios2() const
    {
        kernel_termios2 t2{};
        EXPECT_EQ(ioctl(slave, k_tcgets2, &t2), 0);
        return t2;
    }
};

TEST(LineControl, APtyHoldsRateStopBitsAndFlowButNotItsFraming)
{
    pty_pair p;
    k_line_t line;
    line.attach(p.slave, true, 115200, 8, 0, 0);
    EXPECT_TRUE(line.has_termios());
    EXPECT_FALSE(line.has_modem_lines());
    EXPECT_FALSE(line.has_error_counts());

    struct rate_row {
        uint32_t asked, held;
    } rates[] = {{9600, 9600}, {250000, 250000}, {0, 250000}, {115200, 115200}, {31337, 31337}};
    for (const rate_row &r : rates) {
        line_answer a = line.baud(r.asked);
        EXPECT_EQ(a.value, r.held) << r.asked;
        EXPECT_EQ(a.input, r.held) << r.asked;
        EXPECT_EQ(a.error, 0);
        EXPECT_FALSE(a.kept);
        EXPECT_EQ(p.speed(), r.held);
        EXPECT_EQ(p.input_speed(), r.held); // a rate set is both speeds
    }

    // Framing on a custom rate keeps the rate.
    EXPECT_EQ(line.stop_bits(2).value, 2u);
    EXPECT_TRUE(p.attrs().c_cflag & CSTOPB);
    EXPECT_EQ(p.speed(), 31337u);
    EXPECT_EQ(line.stop_bits(0).value, 0u);
    EXPECT_FALSE(p.attrs().c_cflag & CSTOPB);

    // A pty keeps 8 data bits and clears the parity bit: answered with what
    // it holds, with glibc's EINVAL for the change it saw refused.
    line_answer size = line.data_bits(7);
    EXPECT_EQ(size.value, 8u);
    EXPECT_NE(size.error, 0);
    EXPECT_EQ(p.attrs().c_cflag & CSIZE, tcflag_t(CS8));
    line_answer odd = line.parity(1);
    EXPECT_EQ(odd.value, 0u);
    EXPECT_TRUE(p.attrs().c_cflag & PARODD); // the odd/even flag it does keep
    EXPECT_FALSE(p.attrs().c_cflag & PARENB);
    EXPECT_EQ(line.parity(k_line_ask).value, 0u);
    EXPECT_EQ(line.data_bits(k_line_ask).value, 8u);
    EXPECT_EQ(line.data_bits(9).value, 8u); // no such size: the one in force
}

TEST(LineControl, FlowControlBothWaysAndKeptByFraming)
{
    pty_pair p;
    k_line_t line;
    line.attach(p.slave, true, 115200, 8, 0, 0);
    EXPECT_EQ(line.outbound_flow(k_flow_xon_xoff).value, k_flow_xon_xoff);
    EXPECT_TRUE(p.attrs().c_iflag & IXON);
    EXPECT_EQ(line.inbound_flow(k_flow_xon_xoff).value, k_flow_xon_xoff);
    EXPECT_TRUE(p.attrs().c_iflag & IXOFF);
    EXPECT_EQ(line.stop_bits(2).value, 2u); // framing leaves flow control alone
    EXPECT_TRUE(p.attrs().c_iflag & IXON);
    EXPECT_TRUE(p.attrs().c_iflag & IXOFF);
    // Hardware flow control is one switch both ways on Linux.
    EXPECT_EQ(line.outbound_flow(k_flow_hardware).value, k_flow_hardware);
    EXPECT_TRUE(p.attrs().c_cflag & CRTSCTS);
    EXPECT_EQ(line.inbound_flow(k_line_ask).value, k_flow_hardware);
    EXPECT_FALSE(p.attrs().c_iflag & IXON);
    EXPECT_EQ(line.outbound_flow(k_flow_none).value, k_flow_none);
    EXPECT_FALSE(p.attrs().c_cflag & CRTSCTS);
    EXPECT_EQ(line.inbound_flow(k_line_ask).value, k_flow_xon_xoff);
    EXPECT_EQ(line.outbound_flow(7).value, k_flow_none); // no such setting
}

TEST(LineControl, APtyHasNoModemLinesButBreakAndBuffers)
{
    pty_pair p;
    k_line_t line;
    line.attach(p.slave, true, 115200, 8, 0, 0);
    // DTR and RTS are kept as asked, and said to be a record.
    line_answer dtr = line.dtr(0);
    EXPECT_TRUE(dtr.kept);
    EXPECT_EQ(dtr.value, 0u);
    EXPECT_EQ(line.dtr(k_line_ask).value, 0u);
    EXPECT_EQ(line.rts(k_line_ask).value, 1u); // on, as the port was opened
    unsigned lines = 0;
    EXPECT_EQ(line.modem(&lines), -ENOTTY);
    line_counts c;
    EXPECT_EQ(line.counts(&c), -ENOTTY);

    line_answer brk = line.set_break(1);
    EXPECT_EQ(brk.value, 1u);
    EXPECT_FALSE(brk.kept);
    EXPECT_EQ(line.set_break(k_line_ask).value, 1u);
    EXPECT_EQ(line.set_break(0).value, 0u);
    EXPECT_EQ(line.send_break(), 0);

    // Bytes the device sent wait in the receive buffer until purged.
    ASSERT_EQ(write(p.master, "abc", 3), 3);
    usleep(20 * 1000);
    bool sent_all = false, waiting = false;
    ASSERT_EQ(line.queues(&sent_all, &waiting), 0);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(line.purge(true, false), 0);
    ASSERT_EQ(line.queues(&sent_all, &waiting), 0);
    EXPECT_FALSE(waiting);
    EXPECT_TRUE(sent_all);
}

TEST(LineControl, AnEndpointWithoutTermiosKeepsARecord)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    k_line_t line;
    line.attach(fds[0], true, 57600, 7, 2, 2);
    EXPECT_FALSE(line.has_termios());
    EXPECT_FALSE(line.has_modem_lines());
    EXPECT_EQ(line.baud(0).value, 57600u);
    line_answer a = line.baud(250000);
    EXPECT_TRUE(a.kept);
    EXPECT_EQ(a.value, 250000u);
    EXPECT_EQ(line.baud(0).value, 250000u);
    EXPECT_EQ(line.data_bits(k_line_ask).value, 7u);
    EXPECT_EQ(line.data_bits(5).value, 5u);
    EXPECT_EQ(line.parity(k_line_ask).value, 2u);
    EXPECT_EQ(line.stop_bits(k_line_ask).value, 2u);
    EXPECT_EQ(line.outbound_flow(k_flow_hardware).value, k_flow_hardware);
    EXPECT_TRUE(line.set_break(1).kept);
    EXPECT_TRUE(line.rts(0).kept);
    EXPECT_EQ(line.purge(true, true), -ENOTTY);
    EXPECT_EQ(line.send_break(), -ENOTTY);
    close(fds[0]);
    close(fds[1]);
}

// A standard rate after a non-standard one: the input follows, where a
// termios speed alone would leave the input at the old rate (BOTHER in
// the input speed bits).
TEST(LineControl, AStandardRateAfterAnotherRateIsBothSpeeds)
{
    pty_pair p;
    k_line_t line;
    line.attach(p.slave, true, 115200, 8, 0, 0);
    for (uint32_t rate : {250000u, 9600u, 31250u, 31250u, 115200u, 1000000u, 57600u}) {
        line_answer a = line.baud(rate);
        EXPECT_EQ(a.value, rate);
        EXPECT_EQ(a.input, rate);
        EXPECT_EQ(p.speed(), rate);
        EXPECT_EQ(p.input_speed(), rate);
    }
    // Input speed bits left by another program are no exception.
    kernel_termios2 t2 = p.termios2();
    t2.c_cflag = (t2.c_cflag & ~CIBAUD) | (CBAUDEX << 16); // BOTHER as the input speed
    t2.c_ispeed = 250000;
    ASSERT_EQ(ioctl(p.slave, _IOW('T', 0x2B, kernel_termios2), &t2), 0); // TCSETS2
    EXPECT_EQ(line.baud(0).input, 250000u); // read back as the device holds it
    EXPECT_EQ(line.baud(9600).input, 9600u);
    EXPECT_EQ(p.input_speed(), 9600u);
}

TEST(LineControl, StateAndTheWayBackToTheCommandLinesSettings)
{
    pty_pair p;
    k_line_t line;
    line.attach(p.slave, true, 19200, 8, 0, 0);
    ASSERT_EQ(line.restore(), 0); // as the port was opened
    line_state opened = line.state();
    EXPECT_EQ(opened.baud, 19200u);
    line_state command_line;
    command_line.baud = 19200;
    EXPECT_EQ(opened, command_line);
    char text[48];
    line_state_text(opened, text, sizeof text);
    EXPECT_STREQ(text, "19200 8N1");

    line.baud(250000);
    line.stop_bits(2);
    line.outbound_flow(k_flow_hardware);
    line.inbound_flow(k_flow_hardware);
    line.set_break(1);
    line.dtr(0);
    line_state changed = line.state();
    EXPECT_EQ(changed.baud, 250000u);
    EXPECT_EQ(changed.frame.stop_bits, 2);
    EXPECT_EQ(changed.out_flow, k_flow_hardware);
    EXPECT_EQ(changed.brk, 1);
    EXPECT_EQ(changed.dtr, 0);
    line_state_text(changed, text, sizeof text);
    EXPECT_STREQ(text, "250000 8N2");

    EXPECT_EQ(line.restore(), 0);
    EXPECT_EQ(line.state(), opened);
    EXPECT_EQ(p.speed(), 19200u);
    EXPECT_EQ(p.input_speed(), 19200u);
    EXPECT_FALSE(p.attrs().c_cflag & (CSTOPB | CRTSCTS));
}

TEST(LineControl, AnEndpointWithoutTermiosRestoresItsRecord)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    k_line_t line;
    line.attach(fds[0], true, 57600, 7, 2, 1);
    line_state opened = line.state();
    line.baud(300);
    line.parity(0);
    line.rts(0);
    EXPECT_NE(line.state(), opened);
    EXPECT_EQ(line.restore(), 0);
    EXPECT_EQ(line.state(), opened);
    char text[48];
    line_state_text(opened, text, sizeof text);
    EXPECT_STREQ(text, "57600 7E1.5");
    close(fds[0]);
    close(fds[1]);
}

TEST(LineControl, TheUsersTerminalIsNeverChanged)
{
    pty_pair p;
    termios before = p.attrs();
    k_line_t line;
    line.attach(p.slave, false, 115200, 8, 0, 0); // stdio: not settable
    EXPECT_FALSE(line.has_termios());
    EXPECT_TRUE(line.baud(1200).kept);
    EXPECT_TRUE(line.stop_bits(2).kept);
    termios after = p.attrs();
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
}

} // namespace
