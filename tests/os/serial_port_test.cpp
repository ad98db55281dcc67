// The serial line's calls on a pseudo-terminal standing in for a serial
// port: what is set is read back through the same layer, and a handle that
// is no tty answers -ENOTTY.
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "os/serial_port.h"
#include "tests/pty_pair.h"

namespace {

TEST(SerialPort, RatesSetAndReadBack)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_EQ(os::port_configure(pty.slave, 250000, 8, 0, 0), 0);
    uint32_t out = 0, in = 0;
    ASSERT_EQ(os::port_rates(pty.slave, &out, &in), 0);
    EXPECT_EQ(out, 250000u);
    EXPECT_EQ(in, 250000u);
    // A standard rate after a custom one: the input must follow, not keep
    // the custom rate.
    for (uint32_t rate : {9600u, 115200u, 31250u, 4000000u, 50u}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(os::port_set_rate(pty.slave, rate), 0);
        ASSERT_EQ(os::port_rates(pty.slave, &out, &in), 0);
        EXPECT_EQ(out, rate);
        EXPECT_EQ(in, rate);
    }
}

// A pty keeps the stop bits and the parity's kind (odd, stick) but forces
// 8 data bits and clears the parity enable: only the stop bits read back
// as set, and the data bits stay 8.
TEST(SerialPort, FramingPartsSetOneAtATime)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_EQ(os::port_configure(pty.slave, 9600, 8, 0, 2), 0);
    uint8_t bits = 0, parity = 9, stop = 9;
    ASSERT_EQ(os::port_framing(pty.slave, &bits, &parity, &stop), 0);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(parity, 0);
    EXPECT_EQ(stop, 2);
    os::port_set_framing(pty.slave, os::port_field::stop_bits, 0);
    os::port_set_framing(pty.slave, os::port_field::data_bits, 7);
    ASSERT_EQ(os::port_framing(pty.slave, &bits, &parity, &stop), 0);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(stop, 0);
}

TEST(SerialPort, FlowControlEachDirection)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_EQ(os::port_configure(pty.slave, 9600, 8, 0, 0), 0);
    uint8_t out = 9, in = 9;
    ASSERT_EQ(os::port_set_flow(pty.slave, true, os::k_port_flow_xon_xoff), 0);
    ASSERT_EQ(os::port_flow(pty.slave, false, &out), 0);
    ASSERT_EQ(os::port_flow(pty.slave, true, &in), 0);
    EXPECT_EQ(out, os::k_port_flow_none);
    EXPECT_EQ(in, os::k_port_flow_xon_xoff);
    ASSERT_EQ(os::port_set_flow(pty.slave, false, os::k_port_flow_hardware), 0);
    ASSERT_EQ(os::port_flow(pty.slave, true, &in), 0);
    EXPECT_EQ(in, os::k_port_flow_hardware); // one switch for both ways
    ASSERT_EQ(os::port_set_flow(pty.slave, true, os::k_port_flow_none), 0);
    ASSERT_EQ(os::port_flow(pty.slave, false, &out), 0);
    EXPECT_EQ(out, os::k_port_flow_none);
}

TEST(SerialPort, QueuesCountWaitingBytes)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_EQ(os::port_configure(pty.slave, 9600, 8, 0, 0), 0);
    ASSERT_EQ(write(pty.master, "abc", 3), 3);
    size_t to_send = 9, received = 0;
    for (int i = 0; i < 100 && received < 3; ++i) {
        ASSERT_EQ(os::port_queues(pty.slave, &to_send, &received), 0);
        if (received < 3)
            usleep(1000);
    }
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(os::port_purge(pty.slave, true, false), 0);
    ASSERT_EQ(os::port_queues(pty.slave, &to_send, &received), 0);
    EXPECT_EQ(received, 0u);
}

TEST(SerialPort, NoTtyAnswersNotATty)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    os::file_handle h = fds[0];
    uint32_t out, in;
    uint8_t a, b, c;
    const struct {
        const char *call;
        int result;
    } cases[] = {
        {"port_configure", os::port_configure(h, 9600, 8, 0, 0)},
        {"port_set_rate standard", os::port_set_rate(h, 9600)},
        {"port_set_rate custom", os::port_set_rate(h, 250000)},
        {"port_rates", os::port_rates(h, &out, &in)},
        {"port_framing", os::port_framing(h, &a, &b, &c)},
        {"port_set_framing", os::port_set_framing(h, os::port_field::parity, 1)},
        {"port_flow", os::port_flow(h, true, &a)},
        {"port_set_break", os::port_set_break(h, true)},
        {"port_set_lines", os::port_set_lines(h, os::k_port_dtr, true)},
        {"port_purge", os::port_purge(h, true, true)},
        {"port_exclusive", os::port_exclusive(h, true)},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.result, -ENOTTY) << k.call;
    EXPECT_FALSE(os::is_terminal(h));
    close(fds[0]);
    close(fds[1]);
}

} // namespace
