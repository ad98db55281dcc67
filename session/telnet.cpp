// The Telnet kind. Its opening asks for BINARY both ways, SUPPRESS-GO-AHEAD
// and COM-PORT-OPTION; from then on the data is carried 8-bit both ways.
// Data to the client is sent under the session's send lock (as it is when
// it holds no 0xFF, else escaped into the framing buffer and a small tail,
// one gathered send), so that the serial reader's data, forwarded data, the
// worker's answers and the line watcher's notifications never interleave
// inside one another. The server's own commands (answers, notifications)
// go ahead of the data queued for a slow client, at its next chunk
// boundary: a client waiting for an answer does not wait for megabytes of
// data first, and every chunk holds whole escapes.
// What the client sends is parsed in place in the receive buffer: its data
// goes to the serial side piece by piece, each command is acted on where it
// stands between them.
#include "session/telnet.h"

#include <cerrno>

#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "session/comport.h"
#include "session/task.h"
#include "session/telnet_session.h"
#include "telnet/encode.h"

namespace {

bool telnet_on() { return proc::cb_rfc2217; }

bool is_verb(uint8_t b)
{
    return b == k_tn_will || b == k_tn_wont || b == k_tn_do || b == k_tn_dont;
}

detect_verdict detect_negotiation(const uint8_t *first, size_t n)
{
    if (first[0] != k_tn_iac)
        return detect_verdict::no;
    if (n < 2)
        return detect_verdict::maybe;
    return is_verb(first[1]) ? detect_verdict::yes : detect_verdict::no;
}

// What the kernel may keep unsent for a Telnet client. The kernel's own
// send buffer grows to megabytes for a client that reads slowly, and an
// answer that goes ahead of the session's queue (k_tls_t::send_ahead) still
// waits behind every byte the kernel holds: the rest of the data waits in
// the queue instead. Over TLS the answers keep their place behind sealed
// records anyway.
constexpr int k_tn_unsent_limit = 64 * 1024;

int64_t open_telnet(K_SO_TASK *task, uint64_t held)
{
    k_tn_t &tn = task->make_state<k_tn_t>();
    uint8_t opening[k_tn_opening_size];
    size_t n = tn_open(tn.options, opening);
    {
        // Under the senders' lock: a sender that framed for the session
        // before this one on the task never sees half of this state.
        std::lock_guard<std::mutex> g(task->ev_send);
        tn.cb_live = true;
        tn.send_gen = task->tls.generation.load();
    }
    task->kind = &k_telnet_kind;
    if (task->tls.transport.load() == &k_plain_transport)
        set_unsent_limit(task->tls.so.load(), k_tn_unsent_limit);
    telnet_send_command(task, opening, n);
    return int64_t(held);
}

// The room behind the framing buffer for the end of an escaped chunk: the
// doubled 0xFF of a chunk of the serial reader's size make it a few hundred
// bytes longer than the buffer, and a second send for them would double the
// sends per chunk.
constexpr size_t k_tn_tail = 4096;

// Sends size bytes escaped: the framing buffer's worth, and what follows
// in a tail on the stack, in one gathered send; a chunk with more 0xFF than
// the tail holds takes more sends, each holding whole IAC pairs. Under
// ev_send.
int64_t send_escaped(K_SO_TASK *task, uint32_t gen, const uint8_t *data, uint64_t size)
{
    uint8_t tail[k_tn_tail];
    uint64_t left = size;
    while (left > 0) {
        size_t used = 0, more = 0;
        size_t w = tn_escape(data, size_t(left), task->pRAM_send, size_t(proc::read_size), &used);
        size_t t = tn_escape(data + used, size_t(left) - used, tail, sizeof tail, &more);
        if (used + more == 0)
            return -ENOBUFS; // no room for one pair: read_size is at least 2
        os::buffer parts[2] = {{task->pRAM_send, w}, {tail, t}};
        int64_t r = task->tls.sendv(gen, parts, 2);
        if (r < 0)
            return r;
        data += used + more;
        left -= used + more;
    }
    return int64_t(size);
}

int64_t send_telnet(K_SO_TASK *task, uint32_t gen, const void *data, uint64_t size)
{
    if (size == 0)
        return 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    std::lock_guard<std::mutex> g(task->ev_send);
    const k_tn_t *tn = task->state.get<k_tn_t>();
    if (!tn || !tn->cb_live || gen != tn->send_gen)
        return -ENOTCONN;
    if (tn_plain_prefix(bytes, size_t(size)) == size)
        return task->tls.send(gen, bytes, size);
    return send_escaped(task, gen, bytes, size);
}

void negotiate(K_SO_TASK *task, uint8_t verb, uint8_t option)
{
    k_tn_t &tn = telnet_state(task);
    uint8_t reply = tn_negotiate(tn.options, verb, option);
    if (reply) {
        const uint8_t bytes[3] = {k_tn_iac, reply, option};
        telnet_send_command(task, bytes, sizeof bytes);
    }
    bool on = tn_com_port(tn.options);
    if (on && !tn.cb_com_port) {
        tn.cb_com_port = true;
        comport_started(task);
    }
    tn.cb_com_port = on;
}

// A subnegotiation: COM-PORT-OPTION's are acted on.
void subnegotiation(K_SO_TASK *task, const uint8_t *sub, size_t n)
{
    if (n > 0 && sub[0] == k_tn_com_port) {
        comport_command(task, sub, n);
        return;
    }
    char what[48];
    if (n == 0)
        snprintf(what, sizeof what, "an empty subnegotiation");
    else
        snprintf(what, sizeof what, "a subnegotiation of option %u", sub[0]);
    telnet_say_fault(task, what);
}

void command(K_SO_TASK *task, uint8_t code)
{
    if (code == k_tn_brk)
        comport_break_key(task);
    // Other commands (NOP, data mark, go-ahead, ...) ask nothing of a
    // serial line.
}

// A fault of the parser: true when it ends the session (a subnegotiation
// past its bound is never acted on, and what follows it is no longer
// certain to be data).
bool fault(K_SO_TASK *task, tn_fault f)
{
    if (f == tn_fault::sub_too_long)
        return true; // end_session says so
    telnet_say_fault(task, f == tn_fault::stray_se ? "SE without SB"
                                                   : "a subnegotiation cut by a command");
    return false;
}

unframed unframe_telnet(K_SO_TASK *task, uint64_t n, bool fresh)
{
    k_tn_t &tn = telnet_state(task);
    if (fresh) {
        tn.scan_at = task->pRAM;
        tn.scan_left = n;
    }
    while (tn.scan_left > 0) {
        tn_step s = tn_parse(tn.parser, tn.scan_at, size_t(tn.scan_left));
        tn.scan_at += s.used;
        tn.scan_left -= s.used;
        switch (s.what) {
        case tn_step::data:
            return {unframed::payload, s.at, s.size};
        case tn_step::negotiation:
            negotiate(task, s.verb, s.option);
            break;
        case tn_step::subnegotiation:
            subnegotiation(task, s.sub, s.size);
            break;
        case tn_step::command:
            command(task, s.code);
            break;
        case tn_step::fault:
            if (fault(task, s.why))
                return {unframed::end, nullptr, 0, 0,
                        {.cause = end_cause::refused, .what = refusal::telnet_sub_too_long}};
            break;
        case tn_step::need_more:
            break;
        }
    }
    return {unframed::need_more};
}

// What changed on the line, as COM-PORT-OPTION says it.
void telnet_line_changed(K_SO_TASK *task, uint32_t gen, const line_news &news)
{
    if (news.now)
        comport_settings_changed(task, gen, *news.before, *news.now);
    if (news.lines)
        comport_line_changed(task, gen, *news.lines);
}

void goodbye_telnet(K_SO_TASK *task, const end_reason &)
{
    k_tn_t &tn = telnet_state(task);
    tn.cb_com_port = false;
    std::lock_guard<std::mutex> g(task->ev_send);
    tn.cb_live = false;
}

} // namespace

k_tn_t &telnet_state(K_SO_TASK *task) { return *task->state.get<k_tn_t>(); }

void telnet_send_command(K_SO_TASK *task, const uint8_t *bytes, size_t n)
{
    std::lock_guard<std::mutex> g(task->ev_send);
    const k_tn_t *tn = task->state.get<k_tn_t>();
    if (tn && tn->cb_live) // a negotiation lost ends the session, as lost data does
        task->settle_send(task->tls.send_ahead(tn->send_gen, bytes, n));
}

void telnet_say_fault(K_SO_TASK *task, const char *what)
{
    k_tn_t &tn = telnet_state(task);
    if (tn.cb_fault_said)
        return;
    tn.cb_fault_said = true;
    con_printf("\n!! recv(%u)  Telnet: %s ignored  so %i %i\n", task->task_id, what,
               task->tls.so.load().number(), task->tls.so_copy);
}

int64_t telnet_tell(K_SO_TASK *task, uint32_t gen, const void *bytes, uint64_t size)
{
    std::lock_guard<std::mutex> g(task->ev_send);
    const k_tn_t *tn = task->state.get<k_tn_t>();
    if (!tn || !tn->cb_live || gen != tn->send_gen || !tn->cb_com_port)
        return -ENOTCONN;
    return task->tls.send_ahead(gen, bytes, size);
}

// Whether the task serves a Telnet session that agreed to COM-PORT-OPTION
// and wants modem-state or line-state events. The line watcher.
static bool telnet_watches_lines(K_SO_TASK *task)
{
    if (!task->cb_serving || task->kind.load() != &k_telnet_kind)
        return false;
    std::lock_guard<std::mutex> g(task->ev_send);
    const k_tn_t *tn = task->state.get<k_tn_t>();
    return tn && tn->cb_com_port && (tn->modem_mask.load() != 0 || tn->line_mask.load() != 0);
}

bool telnet_masks(K_SO_TASK *task, uint32_t gen, uint8_t *modem, uint8_t *line)
{
    std::lock_guard<std::mutex> g(task->ev_send);
    const k_tn_t *tn = task->state.get<k_tn_t>();
    if (!tn || !tn->cb_live || gen != tn->send_gen || !tn->cb_com_port)
        return false;
    *modem = tn->modem_mask.load();
    *line = tn->line_mask.load();
    return true;
}

const session_kind k_telnet_kind = {
    .name = "TELNET",
    .tls_name = "TELNETS",
    .enabled = telnet_on,
    .listed = telnet_on,
    .say_start = nullptr,
    .layer = false,
    .detect = detect_negotiation,
    .open = open_telnet,
    .late_open = nullptr,
    .send = send_telnet,
    .unframe = unframe_telnet,
    .goodbye = goodbye_telnet,
    .line_changed = telnet_line_changed,
    .watches_line = telnet_watches_lines,
};
