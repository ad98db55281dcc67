// COM-PORT-OPTION on a Telnet session. Every setting goes to the one serial
// device and is answered with what the device holds afterwards, which may
// differ from what was asked: the client then knows the truth, and one line
// says it here (the same refusal once, however often a client repeats it).
// A setting is changed as a line edit (session/line_changes.h), which tells
// every other session that follows the line; a Telnet session hears a
// setting that changed, whoever changed it, as the answer to it, so that
// all clients of the device know its settings.
#include "session/comport.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/console.h"
#include "common/state.h"
#include "session/line_changes.h"
#include "session/task.h"
#include "session/telnet_session.h"
#include "telnet/comport.h"
#include "telnet/encode.h"

#ifndef SERBRIDGE_VERSION
#define SERBRIDGE_VERSION "0.1.0"
#endif

namespace {

// What a client's SIGNATURE request is answered with.
constexpr char k_signature[] = "serbridge " SERBRIDGE_VERSION;

// Lines said once per run, and the last refusal said.
std::atomic<bool> said_no_modem_lines{false};
std::atomic<bool> said_no_settings{false};
std::atomic<uint32_t> last_refusal{0};

// ---- what the lines say ----

void say_once(std::atomic<bool> &said, K_SO_TASK *task, const char *text)
{
    if (!said.exchange(true))
        con_printf("\n!! server_%02u  RFC 2217: %s\n", task->task_id, text);
}

void say_no_modem_lines(K_SO_TASK *task)
{
    say_once(said_no_modem_lines, task,
             "the serial device has no modem lines: DTR and RTS are answered as asked");
}

void say_no_settings(K_SO_TASK *task)
{
    say_once(said_no_settings, task,
             "the serial endpoint has no line settings: they are answered as asked");
}

// A setting the device did not take, said unless it was the last one said.
// EINVAL says no more than the values do (glibc reports it when a
// pseudo-terminal kept other framing bits than were set); any other error
// is said too.
void say_refused(K_SO_TASK *task, uint8_t command, uint32_t asked, const char *name,
                 const char *asked_text, const char *held_text, int error)
{
    uint32_t key = uint32_t(command) << 24 ^ asked;
    if (last_refusal.exchange(key) == key)
        return;
    if (error == -EINVAL)
        error = 0;
    con_printf("\n!! server_%02u  RFC 2217: %s %s refused by the device: %s in force%s%s%s\n",
               task->task_id, name, asked_text, held_text, error ? " (" : "",
               error ? strerror(-error) : "", error ? ")" : "");
}

void say_failed(K_SO_TASK *task, const char *what, int error)
{
    con_printf("\n!! server_%02u  RFC 2217: %s failed: %s\n", task->task_id, what,
               strerror(-error));
}

void say_changed(K_SO_TASK *task, const char *name, const char *value)
{
    if (!proc::cb_messages)
        return;
    if (proc::cb_line_open.exchange(false))
        con_printf("\n\n");
    con_printf(":: server_%02u  RFC 2217  %s %s\n", task->task_id, name, value);
}

// ---- answers ----

void answer(K_SO_TASK *task, uint8_t command, uint8_t value)
{
    uint8_t message[k_cpo_message_max];
    telnet_send_command(task, message,
                        cpo_message_byte(message, uint8_t(command + k_cpo_answer), value));
}

void answer_baud(K_SO_TASK *task, uint32_t baud)
{
    uint8_t message[k_cpo_message_max];
    telnet_send_command(task, message,
                        cpo_message_baud(message, k_cpo_set_baudrate + k_cpo_answer, baud));
}

// ---- the rate and the framing ----

// A rate both directions hold is said as one number; the input's is added
// when the device holds another one there.
void rate_text(const line_answer &a, char (&text)[32])
{
    if (a.input == a.value)
        snprintf(text, sizeof text, "%u", a.value);
    else
        snprintf(text, sizeof text, "%u (input %u)", a.value, a.input);
}

void set_baud(K_SO_TASK *task, uint32_t asked)
{
    if (asked == 0) {
        answer_baud(task, h_line.baud(0).value);
        return;
    }
    line_edit edit(task);
    line_answer a = h_line.baud(asked);
    answer_baud(task, a.value);
    char want[16], held[32];
    snprintf(want, sizeof want, "%u", asked);
    rate_text(a, held);
    if (a.kept)
        say_no_settings(task);
    else if (a.error || a.value != asked || a.input != asked)
        say_refused(task, k_cpo_set_baudrate, asked, "baud rate", want, held, a.error);
    if (a.value != edit.before().baud)
        say_changed(task, "baud rate", held);
}

// A framing setting: its command, how it is applied and where the line
// keeps it, and how its values are written both ways and said.
struct framing_setting {
    uint8_t command;
    const char *name;
    line_answer (k_line_t::*apply)(uint8_t);
    uint8_t line_framing::*field;
    uint8_t (*to_line)(uint8_t rfc);   // k_cpo_no_value when out of range
    uint8_t (*from_line)(uint8_t line);
    const char *const *texts;          // by the command line's code
    uint8_t first, count;              // the code of texts[0], and how many
};

uint8_t size_to_line(uint8_t rfc) { return rfc >= 5 && rfc <= 8 ? rfc : k_cpo_no_value; }
uint8_t size_from_line(uint8_t line) { return line; }

const char *const k_size_texts[] = {"5", "6", "7", "8"};
const char *const k_parity_texts[] = {"none", "odd", "even", "mark", "space"};
const char *const k_stop_texts[] = {"1", "1.5", "2"};

const framing_setting k_framing[] = {
    {k_cpo_set_datasize, "data size", &k_line_t::data_bits, &line_framing::data_bits,
     size_to_line, size_from_line, k_size_texts, 5, 4},
    {k_cpo_set_parity, "parity", &k_line_t::parity, &line_framing::parity, cpo_parity_to_line,
     cpo_parity_from_line, k_parity_texts, 0, 5},
    {k_cpo_set_stopsize, "stop size", &k_line_t::stop_bits, &line_framing::stop_bits,
     cpo_stop_to_line, cpo_stop_from_line, k_stop_texts, 0, 3},
};

// How a value in the command line's code is said; as a number when it is
// none of the setting's.
const char *framing_text(const framing_setting &s, uint32_t line, char (&number)[12])
{
    if (line >= s.first && line - s.first < s.count)
        return s.texts[line - s.first];
    snprintf(number, sizeof number, "%u", line);
    return number;
}

void set_framing(K_SO_TASK *task, const framing_setting &s, uint8_t asked)
{
    if (asked == 0) {
        answer(task, s.command, s.from_line(uint8_t((h_line.*s.apply)(k_line_ask).value)));
        return;
    }
    line_edit edit(task);
    uint8_t line = s.to_line(asked);
    bool unknown = line == k_cpo_no_value;
    if (unknown)
        line = k_line_ask; // no such value: the one in force is the answer
    line_answer a = (h_line.*s.apply)(line);
    uint8_t held = s.from_line(uint8_t(a.value));
    answer(task, s.command, held);
    char want[12], in_force[12];
    const char *held_text = framing_text(s, a.value, in_force);
    if (a.kept && !unknown)
        say_no_settings(task);
    else if (unknown || a.error || held != asked)
        say_refused(task, s.command, asked, s.name,
                    unknown ? framing_text(s, asked, want) : framing_text(s, line, want),
                    held_text, a.error);
    if (a.value != edit.before().frame.*s.field)
        say_changed(task, s.name, held_text);
}

// ---- SET-CONTROL ----

// A family of SET-CONTROL values: the ask code, then either the three flow
// settings (none, XON/XOFF, hardware) or on and off; and where the line
// keeps it.
struct control_family {
    uint8_t ask;
    const char *name;
    line_answer (k_line_t::*apply)(uint8_t);
    bool flow;
    uint8_t line_state::*field;
};

const control_family k_families[] = {
    {k_cpo_flow_ask, "flow control", &k_line_t::outbound_flow, true, &line_state::out_flow},
    {k_cpo_break_ask, "break", &k_line_t::set_break, false, &line_state::brk},
    {k_cpo_dtr_ask, "DTR", &k_line_t::dtr, false, &line_state::dtr},
    {k_cpo_rts_ask, "RTS", &k_line_t::rts, false, &line_state::rts},
    {k_cpo_inflow_ask, "inbound flow control", &k_line_t::inbound_flow, true,
     &line_state::in_flow},
};

const char *const k_flow_texts[] = {"none", "XON/XOFF", "hardware"};

uint8_t control_code(const control_family &f, uint32_t line_value)
{
    if (f.flow)
        return uint8_t(f.ask + 1 + line_value);
    return uint8_t(f.ask + (line_value ? 1 : 2));
}

const char *control_text(const control_family &f, uint32_t line_value)
{
    if (f.flow)
        return line_value <= k_flow_hardware ? k_flow_texts[line_value] : "?";
    return line_value ? "on" : "off";
}

// DCD and DSR flow control (outbound) and DTR flow control (inbound),
// which Linux has not: answered with the flow control in force.
void unheld_flow(K_SO_TASK *task, uint8_t asked)
{
    bool inbound = asked == k_cpo_inflow_dtr;
    const control_family &f = k_families[inbound ? 4 : 0];
    line_answer a = (h_line.*f.apply)(k_line_ask);
    answer(task, k_cpo_set_control, control_code(f, a.value));
    const char *want = asked == k_cpo_flow_dcd ? "DCD" : asked == k_cpo_flow_dsr ? "DSR" : "DTR";
    say_refused(task, k_cpo_set_control, asked, f.name, want, control_text(f, a.value), 0);
}

// The SET-CONTROL value asked of f, applied (or asked for) and answered.
// Returns the answer.
line_answer apply_control(K_SO_TASK *task, const control_family &f, uint8_t asked)
{
    bool ask = asked == f.ask;
    uint8_t line = ask ? k_line_ask : f.flow ? uint8_t(asked - f.ask - 1) : asked == f.ask + 1;
    line_answer a = (h_line.*f.apply)(line);
    answer(task, k_cpo_set_control, control_code(f, a.value));
    bool modem_line = f.ask == k_cpo_dtr_ask || f.ask == k_cpo_rts_ask;
    if (a.kept)
        modem_line ? say_no_modem_lines(task) : say_no_settings(task);
    else if (!ask && (a.error || control_code(f, a.value) != asked))
        say_refused(task, k_cpo_set_control, asked, f.name, control_text(f, line),
                    control_text(f, a.value), a.error);
    return a;
}

void set_control(K_SO_TASK *task, uint8_t asked)
{
    if (asked == k_cpo_flow_dcd || asked == k_cpo_inflow_dtr || asked == k_cpo_flow_dsr) {
        unheld_flow(task, asked);
        return;
    }
    const control_family *f = nullptr;
    for (const control_family &c : k_families)
        if (asked >= c.ask && asked <= c.ask + (c.flow ? 3 : 2))
            f = &c;
    if (!f) {
        telnet_say_fault(task, "an unknown SET-CONTROL value");
        return;
    }
    if (asked == f->ask) {
        apply_control(task, *f, asked);
        return;
    }
    line_edit edit(task);
    line_answer a = apply_control(task, *f, asked);
    if (f->flow && a.value != edit.before().*f->field)
        say_changed(task, f->name, control_text(*f, a.value));
}

// ---- states, masks, flow, buffers ----

uint8_t modem_levels(unsigned lines)
{
    return uint8_t(((lines & k_line_cd) ? k_cpo_modem_cd : 0) |
                   ((lines & k_line_ri) ? k_cpo_modem_ri : 0) |
                   ((lines & k_line_dsr) ? k_cpo_modem_dsr : 0) |
                   ((lines & k_line_cts) ? k_cpo_modem_cts : 0));
}

// The modem state now, as far as the session's mask lets it out; a device
// without modem lines has none up.
uint8_t modem_state(K_SO_TASK *task)
{
    unsigned lines = 0;
    h_line.modem(&lines);
    return modem_levels(lines) & telnet_state(task).modem_mask.load();
}

void answer_modem_poll(K_SO_TASK *task)
{
    if (!h_line.has_modem_lines())
        say_no_modem_lines(task);
    answer(task, k_cpo_notify_modemstate, modem_state(task));
}

// The line state now: the transmit buffer empty, bytes waiting to be read.
void answer_line_poll(K_SO_TASK *task)
{
    bool sent_all = true, waiting = false;
    h_line.queues(&sent_all, &waiting);
    uint8_t state = (sent_all ? k_cpo_line_shift_empty | k_cpo_line_holding_empty : 0) |
                    (waiting ? k_cpo_line_data_ready : 0);
    answer(task, k_cpo_notify_linestate, state);
}

void set_mask(K_SO_TASK *task, uint8_t command, std::atomic<uint8_t> &mask, uint8_t value)
{
    mask = value;
    answer(task, command, value);
    if (value && proc::ev_line_watch.exists())
        proc::ev_line_watch.set(); // the watcher starts polling, if it is not
}

void purge(K_SO_TASK *task, uint8_t which)
{
    if (which < k_cpo_purge_receive || which > k_cpo_purge_both) {
        telnet_say_fault(task, "an unknown PURGE-DATA value");
        return;
    }
    bool receive = which != k_cpo_purge_transmit, transmit = which != k_cpo_purge_receive;
    int e = h_line.purge(receive, transmit);
    if (e == -ENOTTY)
        say_no_settings(task);
    else if (e)
        say_failed(task, "purge", e);
    answer(task, k_cpo_purge_data, which);
}

void signature(K_SO_TASK *task, size_t size)
{
    if (size != 0)
        return; // the client's own signature: nothing to answer
    uint8_t message[k_cpo_message_max];
    size_t n = cpo_message(message, k_cpo_signature + k_cpo_answer,
                           reinterpret_cast<const uint8_t *>(k_signature), sizeof k_signature - 1);
    telnet_send_command(task, message, n);
}

// The client's flow control of what the server sends it.
void suspend(K_SO_TASK *task, bool on)
{
    task->tls.hold(task->tls.generation.load(), on);
}

} // namespace

void comport_command(K_SO_TASK *task, const uint8_t *sub, size_t n)
{
    cpo_request r = cpo_read(sub, n);
    if (!r.valid) {
        char what[48];
        snprintf(what, sizeof what, "COM-PORT-OPTION command %u of %zu bytes", r.command, r.size);
        telnet_say_fault(task, what);
        return;
    }
    const uint8_t v = r.size ? r.value[0] : 0;
    switch (r.command) {
    case k_cpo_signature: signature(task, r.size); return;
    case k_cpo_set_baudrate: set_baud(task, cpo_baud(r.value)); return;
    case k_cpo_set_datasize: set_framing(task, k_framing[0], v); return;
    case k_cpo_set_parity: set_framing(task, k_framing[1], v); return;
    case k_cpo_set_stopsize: set_framing(task, k_framing[2], v); return;
    case k_cpo_set_control: set_control(task, v); return;
    case k_cpo_notify_linestate: answer_line_poll(task); return;
    case k_cpo_notify_modemstate: answer_modem_poll(task); return;
    case k_cpo_flowcontrol_suspend: suspend(task, true); return;
    case k_cpo_flowcontrol_resume: suspend(task, false); return;
    case k_cpo_set_linestate_mask:
        set_mask(task, r.command, telnet_state(task).line_mask, v);
        return;
    case k_cpo_set_modemstate_mask:
        set_mask(task, r.command, telnet_state(task).modem_mask, v);
        return;
    case k_cpo_purge_data: purge(task, v); return;
    default: return;
    }
}

void comport_started(K_SO_TASK *task)
{
    answer(task, k_cpo_notify_modemstate, modem_state(task));
}

void comport_break_key(K_SO_TASK *task)
{
    int e = h_line.send_break();
    if (e == -ENOTTY)
        say_no_settings(task);
    else if (e)
        say_failed(task, "break", e);
}

void comport_line_changed(K_SO_TASK *task, uint32_t gen, const line_change &c)
{
    uint8_t modem_mask = 0, line_mask = 0;
    if (!telnet_masks(task, gen, &modem_mask, &line_mask))
        return;
    uint8_t message[k_cpo_message_max];
    uint8_t modem = cpo_modem_state(modem_levels(c.lines_before), modem_levels(c.lines_now)) &
                    modem_mask;
    if (c.lines_before != c.lines_now && modem)
        telnet_tell(task, gen, message,
                    cpo_message_byte(message, k_cpo_notify_modemstate + k_cpo_answer, modem));
    cpo_error_counts before{c.counts_before.brk, c.counts_before.frame, c.counts_before.parity,
                            c.counts_before.overrun};
    cpo_error_counts now{c.counts_now.brk, c.counts_now.frame, c.counts_now.parity,
                         c.counts_now.overrun};
    uint8_t line = cpo_line_events(before, now) & line_mask;
    if (line)
        telnet_tell(task, gen, message,
                    cpo_message_byte(message, k_cpo_notify_linestate + k_cpo_answer, line));
}

void comport_settings_changed(K_SO_TASK *task, uint32_t gen, const line_state &before,
                              const line_state &now)
{
    // Every setting that differs, as its answer, in one send.
    uint8_t out[(1 + std::size(k_framing) + std::size(k_families)) * k_cpo_message_max];
    size_t n = 0;
    if (before.baud != now.baud)
        n += cpo_message_baud(out + n, k_cpo_set_baudrate + k_cpo_answer, now.baud);
    for (const framing_setting &s : k_framing)
        if (before.frame.*s.field != now.frame.*s.field)
            n += cpo_message_byte(out + n, uint8_t(s.command + k_cpo_answer),
                                  s.from_line(now.frame.*s.field));
    for (const control_family &f : k_families)
        if (before.*f.field != now.*f.field)
            n += cpo_message_byte(out + n, k_cpo_set_control + k_cpo_answer,
                                  control_code(f, now.*f.field));
    if (n > 0)
        telnet_tell(task, gen, out, n);
}
