// The serial line under remote control on Linux: termios for the rate,
// framing and flow control (termios2 for any rate), TIOCMBIS/TIOCMBIC and
// TIOCMGET for the modem lines, TIOCSBRK/TIOCCBRK for break, tcflush for
// the buffers, TIOCGICOUNT for the error counts. Each setting is read back
// after it is applied: a driver may keep something else than was asked (a
// pseudo-terminal clears the parity bit and keeps 8 data bits).
#include "serial/control.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <utility>

#include "serial/com.h"

k_line_t h_line;

namespace {

line_framing held_framing(const termios &t)
{
    line_framing f{};
    switch (t.c_cflag & CSIZE) {
    case CS5: f.data_bits = 5; break;
    case CS6: f.data_bits = 6; break;
    case CS7: f.data_bits = 7; break;
    default: f.data_bits = 8; break;
    }
    bool odd = t.c_cflag & PARODD, stick = t.c_cflag & CMSPAR;
    f.parity = !(t.c_cflag & PARENB) ? 0 : stick ? (odd ? 3 : 4) : (odd ? 1 : 2);
    // Two stop bits with five data bits are one and a half on the line.
    f.stop_bits = !(t.c_cflag & CSTOPB) ? 0 : f.data_bits == 5 ? 1 : 2;
    return f;
}

int fail() { return -errno; }

// A standard rate through termios, any other through termios2, as the
// command line sets them: both directions either way.
int apply_baud(int fd, uint32_t baud)
{
    speed_t speed = standard_speed(baud);
    if (!speed)
        return -set_custom_baud(fd, baud);
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return fail();
    set_standard_speed(t, speed);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : fail();
}

// The bits of the control flags that carry one part of the framing.
tcflag_t framing_bits(uint8_t line_framing::*field)
{
    if (field == &line_framing::data_bits)
        return CSIZE;
    if (field == &line_framing::parity)
        return PARENB | PARODD | CMSPAR;
    return CSTOPB;
}

// One part of the framing set to the value in f, its bits built as the
// command line builds them; every other bit stays as the device holds it
// (a flag a driver keeps for a setting it does not use stays too).
int apply_framing(int fd, const termios &now, const line_framing &f,
                  uint8_t line_framing::*field)
{
    termios built = make_termios(now, 0, f.data_bits, f.parity, f.stop_bits);
    tcflag_t bits = framing_bits(field);
    termios t = now;
    t.c_cflag = (now.c_cflag & ~bits) | (built.c_cflag & bits);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : fail();
}

uint8_t flow_of(const termios &t, bool inbound)
{
    if (t.c_cflag & CRTSCTS)
        return k_flow_hardware;
    return (t.c_iflag & (inbound ? IXOFF : IXON)) ? k_flow_xon_xoff : k_flow_none;
}

void set_flow(termios &t, uint8_t flow, bool inbound)
{
    tcflag_t xon = inbound ? IXOFF : IXON;
    t.c_iflag = flow == k_flow_xon_xoff ? t.c_iflag | xon : t.c_iflag & ~xon;
    t.c_cflag = flow == k_flow_hardware ? t.c_cflag | CRTSCTS : t.c_cflag & ~CRTSCTS;
}

uint8_t bit_of(uint8_t asked, uint8_t record)
{
    return asked == k_line_ask ? record : asked ? 1 : 0;
}

} // namespace

void k_line_t::attach(int endpoint_fd, bool settable, uint32_t baud, uint8_t data_bits,
                      uint8_t parity, uint8_t stop_bits)
{
    std::lock_guard<std::mutex> g(m);
    fd = endpoint_fd;
    termios t{};
    cb_termios = settable && tcgetattr(fd, &t) == 0;
    int lines = 0;
    cb_modem_lines = cb_termios && ioctl(fd, TIOCMGET, &lines) == 0;
    serial_icounter_struct c{};
    cb_counts = cb_termios && ioctl(fd, TIOCGICOUNT, &c) == 0;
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
        a.error = apply_baud(fd, asked);
    if (int e = read_speeds(fd, &a.value, &a.input))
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
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return {0, fail(), false};
    line_answer a;
    if (asked != k_line_ask) {
        line_framing f = held_framing(t);
        f.*field = asked;
        a.error = apply_framing(fd, t, f, field);
        if (tcgetattr(fd, &t) != 0 && !a.error)
            a.error = fail();
    }
    a.value = held_framing(t).*field;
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
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return {0, fail(), false};
    line_answer a;
    if (asked != k_line_ask) {
        set_flow(t, asked, inbound);
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            a.error = fail();
        if (tcgetattr(fd, &t) != 0 && !a.error)
            a.error = fail();
    }
    a.value = flow_of(t, inbound);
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
        a.error = ioctl(fd, want ? TIOCSBRK : TIOCCBRK) == 0 ? 0 : fail();
    if (!a.error)
        r_break = want;
    a.value = r_break;
    a.kept = !cb_termios;
    return a;
}

line_answer k_line_t::signal(int bit, uint8_t asked, uint8_t &record)
{
    std::lock_guard<std::mutex> g(m);
    return signal_locked(bit, asked, record);
}

line_answer k_line_t::signal_locked(int bit, uint8_t asked, uint8_t &record)
{
    if (!cb_modem_lines) {
        record = bit_of(asked, record);
        return {record, 0, true};
    }
    line_answer a;
    if (asked != k_line_ask)
        a.error = ioctl(fd, asked ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 0 : fail();
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0 && !a.error)
        a.error = fail();
    a.value = (lines & bit) ? 1 : 0;
    record = uint8_t(a.value);
    return a;
}

line_answer k_line_t::dtr(uint8_t asked) { return signal(TIOCM_DTR, asked, r_dtr); }

line_answer k_line_t::rts(uint8_t asked) { return signal(TIOCM_RTS, asked, r_rts); }

int k_line_t::send_break()
{
    if (!cb_termios)
        return -ENOTTY;
    return tcsendbreak(fd, 0) == 0 ? 0 : fail();
}

int k_line_t::purge(bool receive, bool transmit)
{
    if (!cb_termios)
        return -ENOTTY;
    int which = receive && transmit ? TCIOFLUSH : receive ? TCIFLUSH : TCOFLUSH;
    std::lock_guard<std::mutex> g(m);
    return tcflush(fd, which) == 0 ? 0 : fail();
}

int k_line_t::modem(unsigned *lines)
{
    if (!cb_modem_lines)
        return -ENOTTY;
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0)
        return fail();
    unsigned out = 0;
    for (auto [tiocm, line] : {std::pair<int, unsigned>{TIOCM_CTS, k_line_cts}, {TIOCM_DSR, k_line_dsr},
                               {TIOCM_RI, k_line_ri}, {TIOCM_CD, k_line_cd}})
        if (bits & tiocm)
            out |= line;
    *lines = out;
    return 0;
}

int k_line_t::counts(line_counts *out)
{
    if (!cb_counts)
        return -ENOTTY;
    serial_icounter_struct c{};
    if (ioctl(fd, TIOCGICOUNT, &c) != 0)
        return fail();
    out->brk = uint32_t(c.brk);
    out->frame = uint32_t(c.frame);
    out->parity = uint32_t(c.parity);
    out->overrun = uint32_t(c.overrun + c.buf_overrun);
    return 0;
}

int k_line_t::queues(bool *sent_all, bool *data_waiting)
{
    int out = 0, in = 0;
    if (fd < 0)
        return -EBADF;
    if (ioctl(fd, TIOCOUTQ, &out) != 0 || ioctl(fd, FIONREAD, &in) != 0)
        return fail();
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
    s.dtr = uint8_t(signal_locked(TIOCM_DTR, k_line_ask, r_dtr).value);
    s.rts = uint8_t(signal_locked(TIOCM_RTS, k_line_ask, r_rts).value);
    return s;
}

// The device's part of restore: termios as the command line set it, the
// break cleared, DTR and RTS raised.
int k_line_t::restore_device()
{
    int error = 0;
    if (cb_termios) {
        const line_framing &f = origin.frame;
        error = set_port(fd, origin.baud, f.data_bits, f.parity, f.stop_bits);
        if (ioctl(fd, TIOCCBRK) != 0 && !error)
            error = fail();
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (cb_modem_lines && ioctl(fd, TIOCMBIS, &lines) != 0 && !error)
        error = fail();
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
    static const char parities[] = "NOEMS";
    static const char *const stops[] = {"1", "1.5", "2"};
    const line_framing &f = s.frame;
    snprintf(out, size, "%u %u%c%s", s.baud, unsigned(f.data_bits),
             f.parity < 5 ? parities[f.parity] : '?', f.stop_bits < 3 ? stops[f.stop_bits] : "?");
}
