// The serial line on Linux: termios for the framing and flow control,
// termios2 for any rate, TIOCMBIS/TIOCMBIC and TIOCMGET for the modem
// lines, TIOCSBRK/TIOCCBRK for break, tcflush for the buffers, TIOCGICOUNT
// for the error counts, TIOCEXCL and flock to keep other programs off.
#include "os/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "os/posix/termios.h"
#include "os/posix/termios2.h"

namespace os {

namespace {

int fail() { return -errno; }

int get(file_handle h, termios &t) { return tcgetattr(int(h), &t) == 0 ? 0 : fail(); }

int set(file_handle h, const termios &t)
{
    return tcsetattr(int(h), TCSANOW, &t) == 0 ? 0 : fail();
}

// The bits of the control flags that carry one part of the framing.
tcflag_t framing_bits(port_field field)
{
    switch (field) {
    case port_field::data_bits: return CSIZE;
    case port_field::parity: return PARENB | PARODD | CMSPAR;
    default: return CSTOPB;
    }
}

// The modem line bits of TIOCMGET and their bits here.
constexpr std::pair<int, unsigned> k_lines[] = {
    {TIOCM_DTR, k_port_dtr}, {TIOCM_RTS, k_port_rts}, {TIOCM_CTS, k_port_cts},
    {TIOCM_DSR, k_port_dsr}, {TIOCM_RI, k_port_ri},   {TIOCM_CD, k_port_cd},
};

// The process that holds a lock on the file with inode ino, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF"); 0 when
// none is found.
long lock_holder(ino_t ino)
{
    FILE *f = fopen("/proc/locks", "r");
    if (!f)
        return 0;
    char line[256];
    long pid = 0;
    while (!pid && fgets(line, sizeof line, f)) {
        long who = 0;
        unsigned long long inode = 0;
        char kind[16], mode[16], access[16];
        unsigned major = 0, minor = 0;
        if (sscanf(line, "%*s %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &who, &major,
                   &minor, &inode) == 7 &&
            inode == ino)
            pid = who;
    }
    fclose(f);
    return pid;
}

} // namespace

bool is_terminal(file_handle h) { return isatty(int(h)) == 1; }

int port_configure(file_handle h, std::uint32_t baud, std::uint8_t data_bits,
                   std::uint8_t parity, std::uint8_t stop_bits)
{
    termios t{};
    if (int e = get(h, t))
        return e;
    int error = set(h, make_termios(t, baud, data_bits, parity, stop_bits));
    if (!standard_speed(baud))
        if (int e = set_custom_baud(int(h), baud))
            error = error ? error : e;
    return error;
}

// A standard rate through termios, any other through termios2: both
// directions either way.
int port_set_rate(file_handle h, std::uint32_t baud)
{
    speed_t speed = standard_speed(baud);
    if (!speed)
        return set_custom_baud(int(h), baud);
    termios t{};
    if (int e = get(h, t))
        return e;
    set_standard_speed(t, speed);
    return set(h, t);
}

int port_rates(file_handle h, std::uint32_t *out, std::uint32_t *in)
{
    return read_speeds(int(h), out, in);
}

int port_framing(file_handle h, std::uint8_t *data_bits, std::uint8_t *parity,
                 std::uint8_t *stop_bits)
{
    termios t{};
    if (int e = get(h, t))
        return e;
    switch (t.c_cflag & CSIZE) {
    case CS5: *data_bits = 5; break;
    case CS6: *data_bits = 6; break;
    case CS7: *data_bits = 7; break;
    default: *data_bits = 8; break;
    }
    bool odd = t.c_cflag & PARODD, stick = t.c_cflag & CMSPAR;
    *parity = !(t.c_cflag & PARENB) ? 0 : stick ? (odd ? 3 : 4) : (odd ? 1 : 2);
    // Two stop bits with five data bits are one and a half on the line.
    *stop_bits = !(t.c_cflag & CSTOPB) ? 0 : *data_bits == 5 ? 1 : 2;
    return 0;
}

// The part's bits are built as the command line builds them; every other
// bit stays as the device holds it (a flag a driver keeps for a setting it
// does not use stays too).
int port_set_framing(file_handle h, port_field field, std::uint8_t value)
{
    termios now{};
    if (int e = get(h, now))
        return e;
    std::uint8_t data_bits = field == port_field::data_bits ? value : 8;
    std::uint8_t parity = field == port_field::parity ? value : 0;
    std::uint8_t stop_bits = field == port_field::stop_bits ? value : 0;
    termios built = make_termios(now, 0, data_bits, parity, stop_bits);
    tcflag_t bits = framing_bits(field);
    termios t = now;
    t.c_cflag = (now.c_cflag & ~bits) | (built.c_cflag & bits);
    return set(h, t);
}

int port_flow(file_handle h, bool inbound, std::uint8_t *flow)
{
    termios t{};
    if (int e = get(h, t))
        return e;
    if (t.c_cflag & CRTSCTS)
        *flow = k_port_flow_hardware;
    else
        *flow = (t.c_iflag & (inbound ? IXOFF : IXON)) ? k_port_flow_xon_xoff : k_port_flow_none;
    return 0;
}

int port_set_flow(file_handle h, bool inbound, std::uint8_t flow)
{
    termios t{};
    if (int e = get(h, t))
        return e;
    tcflag_t xon = inbound ? IXOFF : IXON;
    t.c_iflag = flow == k_port_flow_xon_xoff ? t.c_iflag | xon : t.c_iflag & ~xon;
    t.c_cflag = flow == k_port_flow_hardware ? t.c_cflag | CRTSCTS : t.c_cflag & ~CRTSCTS;
    return set(h, t);
}

int port_set_break(file_handle h, bool on)
{
    return ioctl(int(h), on ? TIOCSBRK : TIOCCBRK) == 0 ? 0 : fail();
}

int port_send_break(file_handle h) { return tcsendbreak(int(h), 0) == 0 ? 0 : fail(); }

int port_set_lines(file_handle h, unsigned lines, bool on)
{
    int bits = 0;
    for (auto [tiocm, line] : k_lines)
        if (lines & line)
            bits |= tiocm;
    return ioctl(int(h), on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : fail();
}

int port_lines(file_handle h, unsigned *lines)
{
    int bits = 0;
    if (ioctl(int(h), TIOCMGET, &bits) != 0)
        return fail();
    unsigned out = 0;
    for (auto [tiocm, line] : k_lines)
        if (bits & tiocm)
            out |= line;
    *lines = out;
    return 0;
}

int port_purge(file_handle h, bool receive, bool transmit)
{
    int which = receive && transmit ? TCIOFLUSH : receive ? TCIFLUSH : TCOFLUSH;
    return tcflush(int(h), which) == 0 ? 0 : fail();
}

int port_error_counts(file_handle h, port_counts *out)
{
    serial_icounter_struct c{};
    if (ioctl(int(h), TIOCGICOUNT, &c) != 0)
        return fail();
    out->brk = std::uint32_t(c.brk);
    out->frame = std::uint32_t(c.frame);
    out->parity = std::uint32_t(c.parity);
    out->overrun = std::uint32_t(c.overrun + c.buf_overrun);
    return 0;
}

int port_queues(file_handle h, std::size_t *to_send, std::size_t *received)
{
    int out = 0, in = 0;
    if (ioctl(int(h), TIOCOUTQ, &out) != 0 || ioctl(int(h), FIONREAD, &in) != 0)
        return fail();
    *to_send = std::size_t(out);
    *received = std::size_t(in);
    return 0;
}

int port_exclusive(file_handle h, bool on)
{
    return ioctl(int(h), on ? TIOCEXCL : TIOCNXCL) == 0 ? 0 : fail();
}

const char k_port_lock_call[] = "flock";

int port_lock(file_handle h) { return flock(int(h), LOCK_EX | LOCK_NB) == 0 ? 0 : fail(); }

long port_lock_holder(file_handle h)
{
    struct stat st {};
    return fstat(int(h), &st) == 0 ? lock_holder(st.st_ino) : 0;
}

} // namespace os
