// COM-PORT-OPTION values.
#include "telnet/comport.h"

#include "telnet/protocol.h"

namespace {

// The value size each command of a client carries; -1 for any size.
int value_size(uint8_t command)
{
    switch (command) {
    case k_cpo_signature: return -1; // empty asks for ours; text is the client's
    case k_cpo_set_baudrate: return 4;
    case k_cpo_set_datasize:
    case k_cpo_set_parity:
    case k_cpo_set_stopsize:
    case k_cpo_set_control:
    case k_cpo_set_linestate_mask:
    case k_cpo_set_modemstate_mask:
    case k_cpo_purge_data: return 1;
    case k_cpo_notify_linestate: // a poll of the state, with or without a value
    case k_cpo_notify_modemstate: return -1;
    case k_cpo_flowcontrol_suspend:
    case k_cpo_flowcontrol_resume: return 0;
    default: return -2; // not a client's command
    }
}

} // namespace

cpo_request cpo_read(const uint8_t *sub, size_t n)
{
    cpo_request r;
    if (n < 2)
        return r;
    r.command = sub[1];
    r.value = sub + 2;
    r.size = n - 2;
    int want = value_size(r.command);
    r.valid = want == -1 || (want >= 0 && r.size == size_t(want));
    return r;
}

uint32_t cpo_baud(const uint8_t *value)
{
    return uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8 |
           uint32_t(value[3]);
}

uint8_t cpo_parity_to_line(uint8_t rfc)
{
    if (rfc < k_cpo_parity_none || rfc > k_cpo_parity_space)
        return k_cpo_no_value;
    return uint8_t(rfc - k_cpo_parity_none);
}

uint8_t cpo_parity_from_line(uint8_t line)
{
    return line <= 4 ? uint8_t(line + k_cpo_parity_none) : k_cpo_no_value;
}

uint8_t cpo_stop_to_line(uint8_t rfc)
{
    switch (rfc) {
    case k_cpo_stop_one: return 0;
    case k_cpo_stop_one5: return 1;
    case k_cpo_stop_two: return 2;
    default: return k_cpo_no_value;
    }
}

uint8_t cpo_stop_from_line(uint8_t line)
{
    static const uint8_t rfc[] = {k_cpo_stop_one, k_cpo_stop_one5, k_cpo_stop_two};
    return line <= 2 ? rfc[line] : k_cpo_no_value;
}

uint8_t cpo_modem_state(uint8_t levels_before, uint8_t levels_now)
{
    uint8_t before = levels_before & k_cpo_modem_levels, now = levels_now & k_cpo_modem_levels;
    uint8_t changed = before ^ now;
    uint8_t state = now;
    if (changed & k_cpo_modem_cd)
        state |= k_cpo_modem_cd_delta;
    if ((changed & k_cpo_modem_ri) && !(now & k_cpo_modem_ri))
        state |= k_cpo_modem_ri_trailing;
    if (changed & k_cpo_modem_dsr)
        state |= k_cpo_modem_dsr_delta;
    if (changed & k_cpo_modem_cts)
        state |= k_cpo_modem_cts_delta;
    return state;
}

uint8_t cpo_line_events(const cpo_error_counts &before, const cpo_error_counts &now)
{
    uint8_t events = 0;
    if (now.brk != before.brk)
        events |= k_cpo_line_break;
    if (now.frame != before.frame)
        events |= k_cpo_line_framing;
    if (now.parity != before.parity)
        events |= k_cpo_line_parity;
    if (now.overrun != before.overrun)
        events |= k_cpo_line_overrun;
    return events;
}
