// COM-PORT-OPTION values: which commands a client may send and with what
// value size, the baud rate's byte order, the parity and stop-bit codes
// both ways, and the modem and line states the server notifies.
#include <gtest/gtest.h>

#include <string>

#include "telnet/comport.h"
#include "telnet/protocol.h"

namespace {

using namespace std::string_literals;

cpo_request read(const std::string &sub)
{
    return cpo_read(reinterpret_cast<const uint8_t *>(sub.data()), sub.size());
}

TEST(ComPortRead, CommandsAndTheirValueSizes)
{
    struct row {
        std::string sub;
        bool valid;
        uint8_t command;
        size_t size;
    } rows[] = {
        {"\x2c\x00"s, true, k_cpo_signature, 0},
        {"\x2c\x00pyserial"s, true, k_cpo_signature, 8},
        {"\x2c\x01\x00\x03\xd0\x90"s, true, k_cpo_set_baudrate, 4},
        {"\x2c\x01\x00\x03\xd0"s, false, k_cpo_set_baudrate, 3},
        {"\x2c\x02\x07"s, true, k_cpo_set_datasize, 1},
        {"\x2c\x02"s, false, k_cpo_set_datasize, 0},
        {"\x2c\x03\x02\x02"s, false, k_cpo_set_parity, 2},
        {"\x2c\x05\x08"s, true, k_cpo_set_control, 1},
        {"\x2c\x07"s, true, k_cpo_notify_modemstate, 0},
        {"\x2c\x08"s, true, k_cpo_flowcontrol_suspend, 0},
        {"\x2c\x09\x01"s, false, k_cpo_flowcontrol_resume, 1},
        {"\x2c\x0b\xff"s, true, k_cpo_set_modemstate_mask, 1},
        {"\x2c\x0c\x01"s, true, k_cpo_purge_data, 1},
        {"\x2c\x0d\x01"s, false, 13, 1},                   // no such command
        {"\x2c\x65\x00\x00\x25\x80"s, false, 101, 4},       // a server's answer
        {"\x2c"s, false, 0, 0},
    };
    for (const row &r : rows) {
        cpo_request q = read(r.sub);
        EXPECT_EQ(q.valid, r.valid) << int(r.command) << " of " << r.size;
        if (r.sub.size() >= 2) {
            EXPECT_EQ(q.command, r.command);
            EXPECT_EQ(q.size, r.size);
        }
    }
}

TEST(ComPortValues, BaudRateInNetworkOrder)
{
    const uint8_t v250000[] = {0x00, 0x03, 0xd0, 0x90};
    const uint8_t vmax[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(cpo_baud(v250000), 250000u);
    EXPECT_EQ(cpo_baud(vmax), 0xFFFFFFFFu);
}

TEST(ComPortValues, ParityAndStopCodesBothWays)
{
    // RFC 2217: 1 none, 2 odd, 3 even, 4 mark, 5 space; the command line
    // counts from 0 in the same order.
    for (uint8_t rfc = 1; rfc <= 5; ++rfc) {
        EXPECT_EQ(cpo_parity_to_line(rfc), rfc - 1);
        EXPECT_EQ(cpo_parity_from_line(uint8_t(rfc - 1)), rfc);
    }
    EXPECT_EQ(cpo_parity_to_line(0), k_cpo_no_value);
    EXPECT_EQ(cpo_parity_to_line(6), k_cpo_no_value);
    // RFC 2217: 1 one, 2 two, 3 one and a half; the command line: 0 one,
    // 1 one and a half, 2 two.
    const uint8_t pairs[][2] = {{k_cpo_stop_one, 0}, {k_cpo_stop_one5, 1}, {k_cpo_stop_two, 2}};
    for (const auto &p : pairs) {
        EXPECT_EQ(cpo_stop_to_line(p[0]), p[1]);
        EXPECT_EQ(cpo_stop_from_line(p[1]), p[0]);
    }
    EXPECT_EQ(cpo_stop_to_line(4), k_cpo_no_value);
    EXPECT_EQ(cpo_stop_from_line(3), k_cpo_no_value);
}

TEST(ComPortValues, ModemStateDeltas)
{
    struct row {
        uint8_t before, now, want;
    } rows[] = {
        {0x00, 0x00, 0x00},
        {0x00, k_cpo_modem_cts, k_cpo_modem_cts | k_cpo_modem_cts_delta},
        {k_cpo_modem_cts, 0x00, k_cpo_modem_cts_delta},
        {0x00, k_cpo_modem_dsr | k_cpo_modem_cd,
         k_cpo_modem_dsr | k_cpo_modem_cd | k_cpo_modem_dsr_delta | k_cpo_modem_cd_delta},
        // A ring is told on its trailing edge only.
        {0x00, k_cpo_modem_ri, k_cpo_modem_ri},
        {k_cpo_modem_ri, 0x00, k_cpo_modem_ri_trailing},
        // Change bits in the inputs are not levels.
        {0x0F, 0x0F, 0x00},
    };
    for (const row &r : rows)
        EXPECT_EQ(cpo_modem_state(r.before, r.now), r.want) << int(r.before) << "->" << int(r.now);
}

TEST(ComPortValues, LineEventsFromCounts)
{
    cpo_error_counts a, b;
    EXPECT_EQ(cpo_line_events(a, b), 0);
    b.brk = 1;
    EXPECT_EQ(cpo_line_events(a, b), k_cpo_line_break);
    b.frame = 7;
    b.parity = 2;
    b.overrun = 1;
    EXPECT_EQ(cpo_line_events(a, b),
              k_cpo_line_break | k_cpo_line_framing | k_cpo_line_parity | k_cpo_line_overrun);
    EXPECT_EQ(cpo_line_events(b, b), 0);
}

} // namespace
