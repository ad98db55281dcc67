// The WebSocket kind. The opening request is read until it is complete and
// answered on the session's worker; messages to the client are framed under
// the session's send lock, so that frames from the serial reader, from
// forwarding sessions and the worker's own control answers never
// interleave. Client frames are decoded in place in the receive buffer and
// their payloads handed back to the receive path one at a time; a data
// frame's payload goes on in pieces as it arrives, so a message of any size
// passes through a receive buffer of any size.
#include "session/websocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/console.h"
#include "common/printable.h"
#include "common/state.h"
#include "session/task.h"
#include "websocket/handshake.h"
#include "websocket/origin.h"
#include "websocket/utf8.h"

namespace {

constexpr char k_forbidden[] = "HTTP/1.1 403 Forbidden\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Length: 19\r\n"
                               "Connection: close\r\n\r\n"
                               "Origin not allowed\n";

bool websocket_on() { return proc::cb_websocket && proc::buffer_size >= k_ws_min_buffer; }

bool websocket_listed() { return proc::cb_websocket; }

// The state of the task's WebSocket session: the worker's, whose session
// it is.
k_ws_t &ws_of(K_SO_TASK *task) { return *task->state.get<k_ws_t>(); }

void invalid_handshake()
{
    con_printf("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
}

// Whether the upgrade request of length bytes asks for protocol (when
// given) as the one the answer names, over RFC 6455.
bool asks_for(const k_ws_t &ws, const K_SO_TASK *task, uint64_t length, const char *protocol)
{
    return protocol && ws.version >= k_ws_version_rfc6455 &&
           ws_first_protocol(reinterpret_cast<const char *>(task->pRAM), length) == protocol;
}

// Answers a complete request of length bytes; true when the session now
// speaks WebSocket, *console when it asked for console_protocol.
bool answer_request(K_SO_TASK *task, k_ws_t &ws, uint64_t length, const char *console_protocol,
                    bool *console)
{
    char c_header_server[k_header_server_size] = {};
    int64_t k = handshake(ws.crypt, ws.version, reinterpret_cast<const char *>(task->pRAM),
                          length, c_header_server);
    if (k <= 0) {
        invalid_handshake();
        return false;
    }
    int64_t sent = task->tls.send(c_header_server, uint64_t(k));
    if (sent <= 0) {
        con_printf("[%i] tls.send(c_header_server, c_header_server_size)\n", int(-sent));
        return false;
    }
    *console = asks_for(ws, task, length, console_protocol);
    // Under the senders' lock: a sender that framed for the session before
    // this one on the task never sees half of this state.
    std::lock_guard<std::mutex> g(task->ev_send);
    ws.reset_connection();
    // The page takes bytes: a text frame of bytes that are no UTF-8 (-a)
    // would make its browser fail the connection, and text frames carry
    // its status.
    ws.opcode_forced = *console ? k_ws_op_binary : proc::websocket_mode;
    ws.send_version = ws.version;
    return true;
}

// The request's Origin as the session line shows it: "Origin: VALUE" (in
// printable characters) or "no Origin".
void note_origin(K_SO_TASK *task, bool given, std::string_view origin)
{
    char shown[k_session_note_size - sizeof "Origin: "];
    printable_copy(origin.data(), origin.size(), shown, sizeof shown);
    snprintf(task->kind_note, sizeof task->kind_note, given ? "Origin: %s" : "no Origin", shown);
}

// The console page's own origin, when the page is served: the scheme it
// came with and the address the connection reached, as a browser names it
// (without the port when it is the scheme's default one). A host name is
// never taken from the request: any site can point a name of its own at
// the device (DNS rebinding), and its pages would pass as the page.
bool page_origin(K_SO_TASK *task, std::string_view origin)
{
    net_address local;
    if (!proc::cb_page || os::socket_local_address(task->tls.so.load(), &local) != 0)
        return false;
    local = address_unmapped(local);
    bool tls = task->tls.ssl.load() != nullptr;
    const char *scheme = tls ? "https://" : "http://";
    bool v6 = local.family() == k_family_ipv6;
    char endpoint[k_endpoint_text_size], address[k_endpoint_text_size];
    char with_port[16 + k_endpoint_text_size], bare[16 + k_endpoint_text_size];
    snprintf(with_port, sizeof with_port, "%s%s", scheme,
             endpoint_text(local, endpoint, sizeof endpoint));
    snprintf(bare, sizeof bare, "%s%s%s%s", scheme, v6 ? "[" : "",
             address_text(local, address, sizeof address), v6 ? "]" : "");
    ws_origin_list own;
    own.origins[own.count++] = with_port;
    if (local.port() == (tls ? 443 : 80))
        own.origins[own.count++] = bare;
    return own.allows(origin);
}

// Whether a request whose Origin is origin (given or not) may open a
// WebSocket: a browser names the page that opens the connection, and a
// page of another site must not reach the device. With a list of origins
// (-G), pages of those origins; with the console page, the page's own
// origin too, and with the page but no list only that one, or a client
// that names none (no browser opens a WebSocket without naming its page).
// With neither, anyone (the start said so).
bool origin_passes(K_SO_TASK *task, bool given, std::string_view origin)
{
    const ws_origin_list *list = proc::origins;
    if (!list && !proc::cb_page)
        return true;
    if (!given)
        return !list;
    return (list && list->allows(origin)) || page_origin(task, origin);
}

// A request that may not open a WebSocket is answered "403 Forbidden" and
// refused with a line. True when the request may be answered. The
// request's Origin becomes the session's note either way.
bool origin_allowed(K_SO_TASK *task, uint64_t length)
{
    std::string_view origin;
    bool given = ws_header_value(reinterpret_cast<const char *>(task->pRAM), length, "Origin",
                                 &origin);
    note_origin(task, given, origin);
    if (origin_passes(task, given, origin))
        return true;
    task->tls.send(k_forbidden, sizeof k_forbidden - 1);
    task->open_end.what = refusal::websocket_origin; // the origin is the session's note
    return false;
}

// Sends a frame made of a header, a payload and a trailer under the send
// lock: over TLS copied into the framing buffer when it fits there, so that
// a small message leaves as one record; else gathered into one send.
int64_t send_frame_locked(K_SO_TASK *task, k_ws_t &ws, uint32_t gen, const uint8_t *data,
                          uint64_t size)
{
    uint8_t room[k_ws_header_room];
    ws_framing f = ws_frame(ws, data, size, room);
    bool tls = task->tls.transport.load() == &k_tls_transport;
    uint64_t whole = f.header_size + size + f.trailer_size;
    uint8_t *p_send = task->pRAM_send;
    if (tls && p_send && whole <= proc::read_size) {
        memcpy(p_send, f.header, f.header_size);
        memcpy(p_send + f.header_size, data, size);
        if (f.trailer_size) // RFC 6455 has none, and its pointer is null
            memcpy(p_send + f.header_size + size, f.trailer, f.trailer_size);
        return task->tls.send(gen, p_send, whole);
    }
    os::buffer parts[3] = {{const_cast<uint8_t *>(f.header), f.header_size},
                      {const_cast<uint8_t *>(data), size_t(size)},
                      {const_cast<uint8_t *>(f.trailer), f.trailer_size}};
    return task->tls.sendv(gen, parts, 3);
}

int64_t send_websocket(K_SO_TASK *task, uint32_t gen, const void *data, uint64_t size)
{
    if (size == 0)
        return 0;
    std::lock_guard<std::mutex> g(task->ev_send);
    k_ws_t *ws = task->state.get<k_ws_t>();
    if (!ws || ws->send_version == k_ws_version_none || gen != task->tls.generation.load())
        return -ENOTCONN;
    return send_frame_locked(task, *ws, gen, static_cast<const uint8_t *>(data), size);
}

// A control frame from the worker: a pong, or a close.
void send_control(K_SO_TASK *task, const uint8_t *frame, uint64_t size)
{
    std::lock_guard<std::mutex> g(task->ev_send);
    task->settle_send(task->tls.send(frame, size)); // a pong lost ends the session
}

void send_pong(K_SO_TASK *task, const uint8_t *payload, uint64_t size)
{
    uint8_t frame[2 + k_ws_control_max];
    frame[0] = 0x80 | k_ws_op_pong;
    frame[1] = uint8_t(size);
    memcpy(frame + 2, payload, size);
    send_control(task, frame, 2 + size);
}

// The end for a frame decrypt did not decode: a close is quiet (and
// answered), anything else is refused (end_session says why) and, on RFC
// 6455, failed with a close frame of status 1002.
end_reason frame_refused(K_SO_TASK *task, const uint8_t *frame, int64_t result)
{
    const k_ws_t &ws = ws_of(task);
    if (ws.cb_answer_close)
        send_control(task, k_ws_close_answer, sizeof k_ws_close_answer);
    // 0xFF 0x00 is how a hixie-76 client closes: no refusal.
    bool hixie = ws.send_version < k_ws_version_rfc6455;
    if (result == k_ws_closed || (hixie && frame[0] == 0xFF))
        return {end_cause::peer_closed};
    const char *why = result == k_ws_unsupported_opcode  ? "an unsupported opcode"
                      : result == k_ws_lone_continuation ? "a continuation without a message"
                      : result == k_ws_message_in_message
                          ? "a new message inside a fragmented one"
                          : "a protocol error";
    return {.cause = end_cause::refused,
            .status = uint16_t(hixie ? 0 : 1002),
            .what = refusal::websocket_frame,
            .detail = why};
}

// The bytes decrypt leaves incomplete (a header, a control frame) always fit
// the smallest receive buffer of a WebSocket session with its spare byte.
static_assert(k_ws_kept_max + 1 < k_ws_min_buffer);

// Keeps the n bytes of an incomplete frame start at frame: moved to the
// start of the buffer, behind which the next receive goes.
unframed keep_partial(K_SO_TASK *task, uint8_t *frame, uint64_t n)
{
    if (frame != task->pRAM)
        memmove(task->pRAM, frame, n);
    unframed u{unframed::need_more};
    u.carry = n;
    return u;
}

} // namespace

// The next payload piece of the receive for the serial side (a whole frame,
// or the part of a data frame's payload that has arrived), or what the
// receive path is to do next. Pings are answered and pongs dropped here.
unframed unframe_websocket_with(K_SO_TASK *task, uint64_t n, bool fresh, ws_piece_pass pass)
{
    k_ws_t &ws = ws_of(task);
    if (fresh) {
        ws.frame_at = task->pRAM;
        ws.frame_left = n;
    }
    while (ws.frame_left > 0) {
        uint8_t *frame = ws.frame_at, *cursor = nullptr;
        uint64_t left = ws.frame_left;
        int64_t result = decrypt(ws, frame, left, &cursor);
        if (!cursor && ws.cb_partial) {
            ws.frame_left = 0;
            return keep_partial(task, frame, left);
        }
        if (!cursor)
            return {unframed::end, nullptr, 0, 0, frame_refused(task, frame, result)};
        if (!ws_frame_fits(frame, left, cursor, result)) {
            con_printf("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                       static_cast<unsigned long long>(result),
                       static_cast<unsigned long long>(left));
            task->tls.cb_abort_close = true;
            return {unframed::end, nullptr, 0, 0, {end_cause::refused}};
        }
        uint8_t *next = cursor + result;
        ws.frame_at = next;
        ws.frame_left = ws.cb_more ? left - uint64_t(next - frame) : 0;
        uint64_t size = ws_payload_size(ws, result);
        if (ws.control == k_ws_op_ping)
            send_pong(task, cursor, size);
        else if (ws.control != k_ws_op_pong && pass(task, cursor, size))
            return {unframed::payload, cursor, size};
    }
    return {unframed::need_more};
}

namespace {

bool has_bytes(K_SO_TASK *, const uint8_t *, uint64_t size) { return size > 0; }

unframed unframe_websocket(K_SO_TASK *task, uint64_t n, bool fresh)
{
    return unframe_websocket_with(task, n, fresh, has_bytes);
}

// Whether the session ends because the bridge stops or its device went
// away while the client still speaks RFC 6455 (its close sets the
// decoder's version back to none, and has been answered).
bool going_away(K_SO_TASK *task, const end_reason &why)
{
    if (ws_of(task).version < k_ws_version_rfc6455)
        return false;
    return proc::cb_shutdown || why.cause == end_cause::serial_failed;
}

void goodbye_websocket(K_SO_TASK *task, const end_reason &why)
{
    if (why.cause == end_cause::refused && why.status == 1002)
        send_control(task, k_ws_close_protocol_error, sizeof k_ws_close_protocol_error);
    else if (going_away(task, why))
        send_control(task, k_ws_close_going_away, sizeof k_ws_close_going_away);
    std::lock_guard<std::mutex> g(task->ev_send);
    ws_of(task).send_version = k_ws_version_none;
}

} // namespace

int64_t send_websocket_text(K_SO_TASK *task, uint32_t gen, const char *text, uint64_t size)
{
    if (size > k_ws_text_max)
        return -EMSGSIZE;
    uint8_t frame[k_ws_header_room + k_ws_text_max];
    uint8_t *payload = frame + k_ws_header_room;
    memcpy(payload, text, size);
    size_t header = ws_write_header(payload, k_ws_op_text, size);
    std::lock_guard<std::mutex> g(task->ev_send);
    const k_ws_t *ws = task->state.get<k_ws_t>();
    if (!ws || ws->send_version.load() < k_ws_version_rfc6455)
        return -ENOTCONN;
    return task->tls.send(gen, payload - header, header + size);
}

void say_websocket_origins()
{
    const ws_origin_list *list = proc::origins;
    if (!list && !proc::cb_page) {
        con_printf("!! WebSocket: a page of any web site may open one here, its Origin "
                   "unchecked; -G names the origins allowed\n");
        return;
    }
    con_printf(":: WebSocket origins allowed: ");
    for (unsigned i = 0; list && i < list->count; ++i)
        con_printf("%s%.*s", i ? ", " : "", int(list->origins[i].size()),
                   list->origins[i].data());
    if (proc::cb_page)
        con_printf("%sthe console page's own (its scheme and the address it was reached at)%s",
                   list ? ", " : "", list ? "" : ", and clients that send none");
    con_printf("\n");
}

int64_t websocket_upgrade(K_SO_TASK *task, k_ws_t &ws, uint64_t got, uint64_t length,
                          const char *console_protocol, bool *console)
{
    ws.reset_decoder();
    if (length > 0 && !origin_allowed(task, length))
        return -1;
    *console = false;
    if (length == 0 || !answer_request(task, ws, length, console_protocol, console)) {
        if (length == 0)
            invalid_handshake();
        task->kind_note[0] = '\0'; // a plain session has no Origin to show
        return 0; // a plain session; the request's bytes are not passed on
    }
    task->kind = &k_websocket_kind;
    uint64_t behind = got - length; // the client's first frames
    memmove(task->pRAM, task->pRAM + length, behind);
    return int64_t(behind);
}

const session_kind k_websocket_kind = {
    .name = "WS",
    .tls_name = "WSS",
    .enabled = websocket_on,
    .listed = websocket_listed,
    .say_start = say_websocket_origins,
    .layer = false,
    .detect = nullptr,
    .open = nullptr,
    .late_open = nullptr,
    .send = send_websocket,
    .unframe = unframe_websocket,
    .goodbye = goodbye_websocket,
    .line_changed = nullptr,
    .watches_line = nullptr,
};
