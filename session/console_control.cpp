// The console's line settings go through the serial line's own code (the
// one remote port control uses): each setting is applied and read back, and
// a setting the device keeps otherwise is a refusal the page is told of.
#include "session/console_control.h"

#include <cerrno>
#include <thread>

#include "serial/control.h"

namespace {

// The longest break a page may ask for, in milliseconds (the control
// message's own bound).
constexpr uint32_t k_break_max_ms = 5000;

// 0 when the answer holds what was asked, else why not: the device's
// error, or -EOPNOTSUPP when it keeps another value (a pseudo-terminal
// keeps 8 data bits and no parity).
int refused(const line_answer &a, uint32_t asked)
{
    if (a.error)
        return a.error;
    return a.value == asked ? 0 : -EOPNOTSUPP;
}

int apply_framing(const line_settings &c)
{
    if (c.data_bits)
        if (int e = refused(h_line.data_bits(c.data_bits), c.data_bits))
            return e;
    if (c.parity >= 0)
        if (int e = refused(h_line.parity(uint8_t(c.parity)), uint8_t(c.parity)))
            return e;
    if (c.stop_bits >= 0)
        if (int e = refused(h_line.stop_bits(uint8_t(c.stop_bits)), uint8_t(c.stop_bits)))
            return e;
    return 0;
}

// DTR and RTS: a device without modem lines keeps them as a record, which
// is what a page without them gets to see too.
int apply_lines(const line_settings &c)
{
    if (c.dtr >= 0)
        if (int e = refused(h_line.dtr(uint8_t(c.dtr)), uint8_t(c.dtr)))
            return e;
    if (c.rts >= 0)
        if (int e = refused(h_line.rts(uint8_t(c.rts)), uint8_t(c.rts)))
            return e;
    return 0;
}

// A break of the length asked for: set, held, cleared. The console
// session's worker waits meanwhile; nobody else does.
int apply_break(uint32_t ms)
{
    if (ms == 0)
        return 0;
    if (int e = h_line.set_break(1).error)
        return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < k_break_max_ms ? ms : k_break_max_ms));
    return h_line.set_break(0).error;
}

} // namespace

int apply_line_settings(const line_settings &change)
{
    // A line without termios (a pipe, stdio) has nothing a page could set.
    if (!h_line.has_termios())
        return -ENOSYS;
    if (change.baud)
        if (int e = refused(h_line.baud(change.baud), change.baud))
            return e;
    if (int e = apply_framing(change))
        return e;
    if (int e = apply_lines(change))
        return e;
    return apply_break(change.break_ms);
}
