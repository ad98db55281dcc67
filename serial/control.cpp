// The serial line under remote control. Each setting is read back after
// it is applied: a driver may keep something else than was asked (a
// pseudo-terminal clears the parity bit and keeps 8 data bits).
#include "serial/control.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "os/serial_port.h"
#include "serial/com.h"

static_assert(unsigned(k_flow_none) == os::k_port_flow_none &&
                  unsigned(k_flow_xon_xoff) == os::k_port_flow_xon_xoff &&
                  unsigned(k_flow_hardware) == os::k_port_flow_hardware,
              "the flow control codes are the platform layer's");

k_line_t h_line;

namespace {

line_framing held_framing(os::file_handle fd, int *error)
{
    line_framing f{};
    *error = os::port_framing(fd, &f.data_bits, &f.parity, &f.stop_bits);
    return f;
}

os::port_field field_of(uint8_t line_framing::*field)
{
    if (field == &line_framing::data_bits)
        return os::port_field::data_bits;
    if (field == &line_framing::parity)
        return os::port_field::parity;
    return os::port_field::stop_bits;
}

uint8_t bit_of(uint8_t asked, uint8_t record)
{
    return asked == k_line_ask ? record : asked ? 1 : 0;
}

} // namespace

void k_line_t::attach(os::file_handle endpoint_fd, bool settable, uint32_t baud, uint8_t data_bits,
                      uint8_t parity, uint8_t stop_bits)
{
    std::lock_guard<std::mutex> g(m);
    fd = endpoint_fd;
    cb_termios = settable && os::is_terminal(fd);
    unsigned lines = 0;
    cb_modem_lines = cb_termios && os::port_lines(fd, &lines) == 0;
    os::port_counts c{};
    cb_counts = cb_termios && os::port_error_counts(fd, &c) == 0;
    r_baud = baud;
    r_frame = {data_bits, parity, stop_bits};
    origin = line_state{};
    origin.baud = baud;
    origin.frame = r_frame;
}

line_answer k_line_t::baud(uint32_t asked)
{
    std::lock_guard<std::mutex> g(m);
    return baud_locked(asked);
}

// The rate read back is both speeds: the answer's value is the output's,
// its input the input's.
line_answer k_line_t::baud_locked(uint32_t asked)
{
    if (!cb_termios) {
        if (asked)
            r_baud = asked;
        return {r_baud, 0, true, r_baud};
    }
    line_answer a;
    if (asked)
        a.error = os::port_set_rate(fd, asked);
    if (int e = os::port_rates(fd, &a.value, &a.input))
        a.error = a.error ? a.error : e;
    return a;
}

line_answer k_line_t::frame(uint8_t line_framing::*field, uint8_t asked)
{
    std::lock_guard<std::mutex> g(m);
    return frame_locked(field, asked);
}

line_answer k_line_t::frame_locked(uint8_t line_framing::*field, uint8_t asked)
{
    if (!cb_termios) {
        if (asked != k_line_ask)
            r_frame.*field = asked;
        return {r_frame.*field, 0, true};
    }
    int error = 0;
    line_framing held = held_framing(fd, &error);
    if (error)
        return {0, error, false};
    line_answer a;
    if (asked != k_line_ask) {
        a.error = os::port_set_framing(fd, field_of(field), asked);
        line_framing now = held_framing(fd, &error);
        if (!error)
            held = now;
        else if (!a.error)
            a.error = error;
    }
    a.value = held.*field;
    return a;
}

line_answer k_line_t::data_bits(uint8_t asked)
{
    if (asked != k_line_ask && (asked < 5 || asked > 8))
        asked = k_line_ask; // no such size: the one in force is the answer
    return frame(&line_framing::data_bits, asked);
}

line_answer k_line_t::parity(uint8_t asked)
{
    if (asked != k_line_ask && asked > 4)
        asked = k_line_ask;
    return frame(&line_framing::parity, asked);
}

line_answer k_line_t::stop_bits(uint8_t asked)
{
    if (asked != k_line_ask && asked > 2)
        asked = k_line_ask;
    return frame(&line_framing::stop_bits, asked);
}

line_answer k_line_t::flow(uint8_t asked, bool inbound)
{
    std::lock_guard<std::mutex> g(m);
    return flow_locked(asked, inbound);
}

line_answer k_line_t::flow_locked(uint8_t asked, bool inbound)
{
    if (asked != k_line_ask && asked > k_flow_hardware)
        asked = k_line_ask;
    if (!cb_termios) {
        uint8_t &record = inbound ? r_in_flow : r_out_flow;
        if (asked != k_line_ask)
            record = asked;
        return {record, 0, true};
    }
    uint8_t held = k_flow_none;
    if (int e = os::port_flow(fd, inbound, &held))
        return {0, e, false};
    line_answer a;
    if (asked != k_line_ask) {
        a.error = os::port_set_flow(fd, inbound, asked);
        uint8_t now = k_flow_none;
        int e = os::port_flow(fd, inbound, &now);
        if (!e)
            held = now;
        else if (!a.error)
            a.error = e;
    }
    a.value = held;
    return a;
}

line_answer k_line_t::outbound_flow(uint8_t asked) { return flow(asked, false); }

line_answer k_line_t::inbound_flow(uint8_t asked) { return flow(asked, true); }

// Break has no state to read back: the record is what the last accepted
// request left.
line_answer k_line_t::set_break(uint8_t asked)
{
    std::lock_guard<std::mutex> g(m);
    uint8_t want = bit_of(asked, r_break);
    line_answer a;
    if (asked != k_line_ask && cb_termios)
        a.error = os::port_set_break(fd, want != 0);
    if (!a.error)
        r_break = want;
    a.value = r_break;
    a.kept = !cb_termios;
    return a;
}

line_answer k_line_t::signal(unsigned line, uint8_t asked, uint8_t &record)
{
    std::lock_guard<std::mutex> g(m);
    return signal_locked(line, asked, record);
}

line_answer k_line_t::signal_locked(unsigned line, uint8_t asked, uint8_t &record)
{
    if (!cb_modem_lines) {
        record = bit_of(asked, record);
        return {record, 0, true};
    }
    line_answer a;
    if (asked != k_line_ask)
        a.error = os::port_set_lines(fd, line, asked != 0);
    unsigned lines = 0;
    if (int e = os::port_lines(fd, &lines); e && !a.error)
        a.error = e;
    a.value = (lines & line) ? 1 : 0;
    record = uint8_t(a.value);
    return a;
}

line_answer k_line_t::dtr(uint8_t asked) { return signal(os::k_port_dtr, asked, r_dtr); }

line_answer k_line_t::rts(uint8_t asked) { return signal(os::k_port_rts, asked, r_rts); }

int k_line_t::send_break()
{
    if (!cb_termios)
        return -ENOTTY;
    return os::port_send_break(fd);
}

int k_line_t::purge(bool receive, bool transmit)
{
    if (!cb_termios)
        return -ENOTTY;
    std::lock_guard<std::mutex> g(m);
    return os::port_purge(fd, receive, transmit);
}

int k_line_t::modem(unsigned *lines)
{
    if (!cb_modem_lines)
        return -ENOTTY;
    unsigned bits = 0;
    if (int e = os::port_lines(fd, &bits))
        return e;
    unsigned out = 0;
    for (auto [port, line] : {std::pair<unsigned, unsigned>{os::k_port_cts, k_line_cts},
                              {os::k_port_dsr, k_line_dsr},
                              {os::k_port_ri, k_line_ri},
                              {os::k_port_cd, k_line_cd}})
        if (bits & port)
            out |= line;
    *lines = out;
    return 0;
}

int k_line_t::counts(line_counts *out)
{
    if (!cb_counts)
        return -ENOTTY;
    os::port_counts c{};
    if (int e = os::port_error_counts(fd, &c))
        return e;
    *out = {c.brk, c.frame, c.parity, c.overrun};
    return 0;
}

int k_line_t::queues(bool *sent_all, bool *data_waiting)
{
    size_t out = 0, in = 0;
    if (fd == os::k_no_file)
        return -EBADF;
    if (int e = os::port_queues(fd, &out, &in))
        return e;
    *sent_all = out == 0;
    *data_waiting = in > 0;
    return 0;
}

line_state k_line_t::state()
{
    std::lock_guard<std::mutex> g(m);
    line_state s;
    s.baud = baud_locked(0).value;
    s.frame.data_bits = uint8_t(frame_locked(&line_framing::data_bits, k_line_ask).value);
    s.frame.parity = uint8_t(frame_locked(&line_framing::parity, k_line_ask).value);
    s.frame.stop_bits = uint8_t(frame_locked(&line_framing::stop_bits, k_line_ask).value);
    s.out_flow = uint8_t(flow_locked(k_line_ask, false).value);
    s.in_flow = uint8_t(flow_locked(k_line_ask, true).value);
    s.brk = r_break;
    s.dtr = uint8_t(signal_locked(os::k_port_dtr, k_line_ask, r_dtr).value);
    s.rts = uint8_t(signal_locked(os::k_port_rts, k_line_ask, r_rts).value);
    return s;
}

// The device's part of restore: termios as the command line set it, the
// break cleared, DTR and RTS raised.
int k_line_t::restore_device()
{
    int error = 0;
    if (cb_termios) {
        const line_framing &f = origin.frame;
        error = os::port_configure(fd, origin.baud, f.data_bits, f.parity, f.stop_bits);
        if (int e = os::port_set_break(fd, false); e && !error)
            error = e;
    }
    if (cb_modem_lines)
        if (int e = os::port_set_lines(fd, os::k_port_dtr | os::k_port_rts, true); e && !error)
            error = e;
    return error;
}

int k_line_t::restore()
{
    std::lock_guard<std::mutex> g(m);
    int error = restore_device();
    r_baud = origin.baud;
    r_frame = origin.frame;
    r_out_flow = r_in_flow = k_flow_none;
    r_break = 0;
    r_dtr = r_rts = 1;
    return error;
}

void line_state_text(const line_state &s, char *out, size_t size)
{
    const line_framing &f = s.frame;
    snprintf(out, size, "%u %s", s.baud, framing_text(f.data_bits, f.parity, f.stop_bits).c_str());
}
