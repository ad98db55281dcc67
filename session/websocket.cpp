// The WebSocket kind. The opening request is read until it is complete and
// answered on the session's worker; messages to the client are framed under
// the session's send lock, so that frames from the serial reader, from
// forwarding sessions and the worker's own control answers never
// interleave. Client frames are decoded in place in the receive buffer and
// their payloads handed back to the receive path one at a time.
#include "session/websocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/clock.h"
#include "common/console.h"
#include "common/printable.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "session/detect.h"
#include "session/task.h"
#include "websocket/handshake.h"
#include "websocket/origin.h"
#include "websocket/utf8.h"

namespace {

constexpr char k_get[] = "GET ";
constexpr size_t k_get_size = sizeof k_get - 1;
constexpr char k_forbidden[] = "HTTP/1.1 403 Forbidden\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Length: 19\r\n"
                               "Connection: close\r\n\r\n"
                               "Origin not allowed\n";

bool websocket_on() { return proc::cb_websocket && proc::buffer_size >= k_ws_min_buffer; }

detect_verdict detect_get(const uint8_t *first, size_t n)
{
    size_t k = n < k_get_size ? n : k_get_size;
    if (memcmp(first, k_get, k) != 0)
        return detect_verdict::no;
    return k < k_get_size ? detect_verdict::maybe : detect_verdict::yes;
}

bool starts_like_get(const uint8_t *data, uint64_t n)
{
    return detect_get(data, size_t(n)) != detect_verdict::no;
}

// Receives more of the request behind the got bytes at the start of the
// receive buffer, waiting at most until deadline_ms. Returns the bytes
// received, 0 when the connection closed, or -EAGAIN at the time limit.
int64_t receive_more(K_SO_TASK *task, uint64_t got, int64_t deadline_ms)
{
    int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0 || set_receive_timeout(task->tls.so.load(), int(left)) != 0)
        return -EAGAIN;
    int64_t r = task->tls.recv(task->pRAM + got, proc::buffer_size - 1 - got);
    if (r > 0)
        return r;
    return r == -EAGAIN || r == -EWOULDBLOCK ? -EAGAIN : 0; // else the connection ended
}

// Reads until the request that begins with the got bytes held is
// complete. Returns its length, 0 when it did not complete (time limit,
// full buffer, or no GET), or -1 when the connection ended. *got receives
// the bytes in hand.
int64_t read_request(K_SO_TASK *task, uint64_t *got)
{
    int64_t deadline = monotonic_ms() + k_ws_request_timeout_ms;
    for (;;) {
        if (!starts_like_get(task->pRAM, *got))
            return 0;
        if (uint64_t n = ws_request_length(task->pRAM, *got))
            return int64_t(n);
        if (*got >= proc::buffer_size - 1)
            return 0;
        int64_t r = receive_more(task, *got, deadline);
        if (r == 0)
            return -1;
        if (r < 0)
            return 0;
        *got += uint64_t(r);
    }
}

void invalid_handshake()
{
    con_printf("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
}

// Answers a complete request of length bytes; true when the session now
// speaks WebSocket.
bool answer_request(K_SO_TASK *task, uint64_t length)
{
    k_ws_t &ws = task->ws;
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
    // Under the senders' lock: a sender that framed for the session before
    // this one on the task never sees half of this state.
    std::lock_guard<std::mutex> g(ws.ev_send);
    ws.reset_connection();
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

// With a list of origins (-o), a request from a page of any other origin,
// or from none, is answered "403 Forbidden" and refused with a line: a
// browser names the page that opens the connection, and a page of another
// site must not reach the device. True when the request may be answered.
// The request's Origin becomes the session's note either way.
bool origin_allowed(K_SO_TASK *task, uint64_t length)
{
    std::string_view origin;
    bool given = ws_header_value(reinterpret_cast<const char *>(task->pRAM), length, "Origin",
                                 &origin);
    note_origin(task, given, origin);
    const ws_origin_list *list = proc::origins;
    if (!list || (given && list->allows(origin)))
        return true;
    task->tls.send(k_forbidden, sizeof k_forbidden - 1);
    con_printf("\n!! server_%02u  WebSocket upgrade refused: %s  so %i\n", task->task_id,
               task->kind_note, task->tls.so.load());
    return false;
}

int64_t open_websocket(K_SO_TASK *task, uint64_t held)
{
    k_ws_t &ws = task->ws;
    ws.cb_partial = ws.cb_more = ws.cb_fragment = false;
    uint64_t got = held;
    int64_t length = read_request(task, &got);
    if (length < 0)
        return -1;
    if (length > 0 && !origin_allowed(task, uint64_t(length)))
        return -1;
    if (length == 0 || !answer_request(task, uint64_t(length))) {
        if (length == 0)
            invalid_handshake();
        task->kind_note[0] = '\0'; // a plain session has no Origin to show
        return 0; // a plain session; the request's bytes are not passed on
    }
    task->kind = &k_websocket_kind;
    uint64_t behind = got - uint64_t(length); // the client's first frames
    memmove(task->pRAM, task->pRAM + length, behind);
    return int64_t(behind);
}

// Sends a frame made of a header, a payload and a trailer under the send
// lock: over TLS copied into the framing buffer when it fits there, so that
// a small message leaves as one record; else gathered into one send.
int64_t send_frame_locked(K_SO_TASK *task, uint32_t gen, const uint8_t *data, uint64_t size)
{
    k_ws_t &ws = task->ws;
    uint8_t room[k_ws_header_room];
    ws_framing f = ws_frame(ws, data, size, room);
    bool tls = task->tls.transport.load() == &k_tls_transport;
    uint64_t whole = f.header_size + size + f.trailer_size;
    if (tls && ws.p_send && whole <= ws.p_send_size) {
        memcpy(ws.p_send, f.header, f.header_size);
        memcpy(ws.p_send + f.header_size, data, size);
        memcpy(ws.p_send + f.header_size + size, f.trailer, f.trailer_size);
        return task->tls.send(gen, ws.p_send, whole);
    }
    iovec parts[3] = {{const_cast<uint8_t *>(f.header), f.header_size},
                      {const_cast<uint8_t *>(data), size_t(size)},
                      {const_cast<uint8_t *>(f.trailer), f.trailer_size}};
    return task->tls.sendv(gen, parts, 3);
}

int64_t send_websocket(K_SO_TASK *task, uint32_t gen, const void *data, uint64_t size)
{
    k_ws_t &ws = task->ws;
    if (size == 0)
        return 0;
    std::lock_guard<std::mutex> g(ws.ev_send);
    uint32_t version = ws.send_version;
    if (version == k_ws_version_none || gen != task->tls.generation.load())
        return -ENOTCONN;
    return send_frame_locked(task, gen, static_cast<const uint8_t *>(data), size);
}

// A control frame from the worker: a pong, or a close.
void send_control(K_SO_TASK *task, const uint8_t *frame, uint64_t size)
{
    std::lock_guard<std::mutex> g(task->ws.ev_send);
    task->tls.send(frame, size);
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
// answered), anything else is refused with a line and, on RFC 6455, failed
// with a close frame of status 1002.
end_reason frame_refused(K_SO_TASK *task, const uint8_t *frame, int64_t result)
{
    k_ws_t &ws = task->ws;
    if (ws.cb_answer_close)
        send_control(task, k_ws_close_answer, sizeof k_ws_close_answer);
    // 0xFF 0x00 is how a hixie-76 client closes: no refusal.
    bool hixie = ws.send_version < k_ws_version_rfc6455;
    if (result == -8 || (hixie && frame[0] == 0xFF))
        return {end_cause::peer_closed};
    const char *why = result == 0    ? "an unsupported opcode"
                      : result == -2 ? "a continuation without a message"
                      : result == -3 ? "a new message inside a fragmented one"
                                     : "a protocol error";
    con_printf("\n!! recv(%u)  WebSocket frame refused: %s  so %i %i\n", task->task_id, why,
               task->tls.so.load(), task->tls.so_copy);
    return {end_cause::refused, 0, uint16_t(hixie ? 0 : 1002)};
}

// Keeps the n bytes of an incomplete frame at frame: moved to the start of
// the buffer, behind which the next receive goes.
unframed keep_partial(K_SO_TASK *task, uint8_t *frame, uint64_t n)
{
    if (n >= proc::buffer_size - 1) {
        con_printf("\n!! recv(%u)  WebSocket frame larger than the receive buffer of %llu bytes"
                   "  so %i %i\n",
                   task->task_id, static_cast<unsigned long long>(proc::buffer_size - 1),
                   task->tls.so.load(), task->tls.so_copy);
        return {unframed::end, nullptr, 0, 0, {end_cause::refused}};
    }
    if (frame != task->pRAM)
        memmove(task->pRAM, frame, n);
    unframed u{unframed::need_more};
    u.carry = n;
    return u;
}

// The next frame of the receive: a payload for the serial side, or what the
// receive path is to do next. Pings are answered and pongs dropped here.
unframed unframe_websocket(K_SO_TASK *task, uint64_t n, bool fresh)
{
    k_ws_t &ws = task->ws;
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
        uint64_t size = ws_payload_size(ws.version, result);
        if (ws.control == k_ws_op_ping)
            send_pong(task, cursor, size);
        else if (ws.control != k_ws_op_pong && size > 0)
            return {unframed::payload, cursor, size};
    }
    return {unframed::need_more};
}

void goodbye_websocket(K_SO_TASK *task, const end_reason &why)
{
    if (why.cause == end_cause::refused && why.status == 1002)
        send_control(task, k_ws_close_protocol_error, sizeof k_ws_close_protocol_error);
    std::lock_guard<std::mutex> g(task->ws.ev_send);
    task->ws.send_version = k_ws_version_none;
}

} // namespace

const session_kind k_websocket_kind = {"WS",           "WSS",          websocket_on,
                                       detect_get,     open_websocket, send_websocket,
                                       unframe_websocket, goodbye_websocket};
