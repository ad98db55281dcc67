// The console's line settings go through the serial line's own code (the
// one remote port control uses): each setting is applied and read back, and
// a setting the device keeps otherwise is a refusal the page is told of.
#include "session/console_control.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/state.h"
#include "serial/control.h"
#include "session/line_changes.h"

namespace {

// The longest break a page may ask for, in milliseconds (the control
// message's own bound).
constexpr uint32_t k_break_max_ms = 5000;
// How often a break that is held looks whether the bridge stops.
constexpr int k_break_stop_poll_ms = 20;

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

// Waits ms, or until the bridge stops: a stop never waits for a break.
void hold_break(uint32_t ms)
{
    using std::chrono::milliseconds;
    auto end = std::chrono::steady_clock::now() + milliseconds(std::min(ms, k_break_max_ms));
    while (!proc::cb_terminate) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= milliseconds(0))
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            left, milliseconds(k_break_stop_poll_ms)));
    }
}

// A break of the length asked for: set, held, cleared, each a change the
// other sessions hear of. The console session's worker waits meanwhile;
// nobody else does (no change is under way while it holds the break).
int apply_break(K_SO_TASK *task, uint32_t ms)
{
    if (ms == 0)
        return 0;
    {
        line_edit edit(task);
        if (int e = h_line.set_break(1).error)
            return e;
    }
    hold_break(ms);
    line_edit edit(task);
    return h_line.set_break(0).error;
}

// The rate, framing and lines of the change, as one change of the line.
int apply_settings(K_SO_TASK *task, const line_settings &c)
{
    line_settings without_break = c;
    without_break.break_ms = 0;
    if (without_break.empty())
        return 0;
    line_edit edit(task);
    if (c.baud) {
        line_answer a = h_line.baud(c.baud);
        if (int e = refused(a, c.baud))
            return e;
        if (a.input != c.baud)
            return -EOPNOTSUPP; // the input runs at another rate
    }
    if (int e = apply_framing(c))
        return e;
    return apply_lines(c);
}

} // namespace

bool line_settable() { return h_line.has_termios(); }

int apply_line_settings(K_SO_TASK *task, const line_settings &change)
{
    // A line without termios (a pipe, stdio) has nothing a page could set.
    if (!line_settable())
        return -ENOSYS;
    if (int e = apply_settings(task, change))
        return e;
    return apply_break(task, change.break_ms);
}
