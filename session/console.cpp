// The console kind: the WebSocket kind's framing and unframing, with the
// page's text messages taken out of the stream as control messages. A
// control message is answered on the worker as soon as its last piece is
// in: a status, or an error that says why it was refused or not applied.
// Every refusal is also said in a line; a bad message ends nothing. A
// change of the line's rate, framing, DTR or RTS that another session made
// reaches the page as a status too.
#include "session/console.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/state.h"
#include "serial/com.h"
#include "serial/control.h"
#include "serial/endpoint.h"
#include "session/console_control.h"
#include "session/task.h"
#include "session/websocket.h"
#include "websocket/frame.h"

namespace {

constexpr uint8_t k_fin = 0x80;
constexpr uint8_t k_opcode_bits = 0x0F;
// A status or an error message: the longest reason and the JSON around it.
constexpr size_t k_answer_room = k_control_max + 64;
static_assert(k_answer_room <= k_ws_text_max);

bool console_on() { return proc::cb_page; }

// The status message: the settings the device holds now, and whether the
// page may change them. Its length in json.
uint64_t status_message(char (&json)[k_answer_room], const line_state &now)
{
    std::string settings = tty_settings(h_pipe.read_fd());
    return write_status(json, sizeof json, settings.c_str(), line_settable(),
                        {now.dtr != 0, now.rts != 0});
}

void send_status(K_SO_TASK *task)
{
    char json[k_answer_room];
    uint64_t n = status_message(json, h_line.state());
    send_websocket_text(task, task->tls.generation.load(), json, n);
}

void send_error(K_SO_TASK *task, const char *why)
{
    char json[k_answer_room];
    uint64_t n = write_error(json, sizeof json, why);
    send_websocket_text(task, task->tls.generation.load(), json, n);
}

const char *not_applied_reason(int r)
{
    return r == -ENOSYS ? "line settings cannot be changed by this bridge" : strerror(-r);
}

void apply_line(K_SO_TASK *task, const line_settings &line)
{
    char what[128];
    describe_line(what, sizeof what, line);
    int r = apply_line_settings(task, line);
    if (r != 0) {
        const char *why = not_applied_reason(r);
        con_printf("\n!! server_%02u  console line settings not applied (%s): %s\n",
                   task->task_id, what, why);
        send_error(task, why);
        return;
    }
    if (proc::cb_messages)
        con_printf("\n:: server_%02u  console line settings applied: %s\n", task->task_id, what);
    send_status(task);
}

void answer_control(K_SO_TASK *task, const control_request &r)
{
    switch (r.kind) {
    case control_kind::status:
        send_status(task);
        return;
    case control_kind::line:
        apply_line(task, r.line);
        return;
    case control_kind::refused:
        con_printf("\n!! server_%02u  console control message refused: %s\n", task->task_id,
                   r.why);
        send_error(task, r.why);
        return;
    }
}

// Each piece of the page's data messages: a binary message's pieces are
// serial data, a text message's are gathered into its control message.
bool console_piece(K_SO_TASK *task, const uint8_t *data, uint64_t size)
{
    k_console_t &c = *task->state.get<k_console_t>();
    const k_ws_t &ws = c;
    uint32_t opcode = ws.frame_b0 & k_opcode_bits;
    if (opcode != k_ws_op_continuation)
        c.message_opcode = opcode;
    if (c.message_opcode != k_ws_op_text)
        return size > 0;
    c.control.add(data, size);
    if (!ws.cb_in_payload && (ws.frame_b0 & k_fin))
        answer_control(task, c.control.finish());
    return false;
}

int64_t send_console(K_SO_TASK *task, uint32_t gen, const void *data, uint64_t size)
{
    return k_websocket_kind.send(task, gen, data, size);
}

unframed unframe_console(K_SO_TASK *task, uint64_t n, bool fresh)
{
    return unframe_websocket_with(task, n, fresh, console_piece);
}

void goodbye_console(K_SO_TASK *task, const end_reason &why)
{
    k_websocket_kind.goodbye(task, why);
}

// Another session changed the line: the page hears the status when what it
// shows (the rate, the framing, DTR and RTS) changed, the session of
// generation gen only.
void console_line_changed(K_SO_TASK *task, uint32_t gen, const line_news &news)
{
    if (!news.now)
        return; // the modem lines are not on the page
    const line_state &before = *news.before, &now = *news.now;
    if (before.baud == now.baud && before.frame == now.frame && before.dtr == now.dtr &&
        before.rts == now.rts)
        return;
    char json[k_answer_room];
    uint64_t n = status_message(json, now);
    send_websocket_text(task, gen, json, n);
}

} // namespace

int64_t console_upgrade(K_SO_TASK *task, uint64_t got, uint64_t length)
{
    k_console_t &c = task->make_state<k_console_t>();
    bool console = false;
    int64_t held = websocket_upgrade(task, c, got, length, k_console_protocol.data(), &console);
    if (held >= 0 && console) {
        task->kind = &k_console_kind;
        send_status(task);
    }
    return held;
}

const session_kind k_console_kind = {
    .name = "WS console",
    .tls_name = "WSS console",
    .enabled = console_on,
    .listed = nullptr,
    .say_start = nullptr,
    .layer = false,
    .detect = nullptr,
    .open = nullptr,
    .late_open = nullptr,
    .send = send_console,
    .unframe = unframe_console,
    .goodbye = goodbye_console,
    .line_changed = console_line_changed,
    .watches_line = nullptr,
};
