// WebSocket sessions. The opening request is read until it is complete and
// answered on the session's worker; messages to the client are framed under
// the session's send lock, so that frames from the serial reader, from
// forwarding sessions and the worker's own control answers never interleave.
#include "net/websocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "common/console.h"
#include "common/state.h"
#include "net/receive.h"
#include "net/sockopt.h"
#include "net/task.h"
#include "tls/flusher.h"
#include "websocket/handshake.h"
#include "websocket/utf8.h"

namespace {

constexpr int k_get_size = 4; // "GET "
constexpr uint64_t k_ws_min_buffer = 256;
// The detection time-out of a new connection, given back after the request.
constexpr int k_detect_timeout_ms = 500;

bool starts_like_get(const uint8_t *data, uint64_t n)
{
    return memcmp(data, "GET ", n < k_get_size ? n : k_get_size) == 0;
}

// Receives more of the request behind the got bytes at the start of the
// receive buffer, waiting at most until deadline_ms. Returns the bytes
// received, 0 when the connection closed, or -errno (-EAGAIN at the time
// limit).
int64_t receive_more(K_SO_TASK *task, int s, uint64_t got, int64_t deadline_ms)
{
    int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0)
        return -EAGAIN;
    set_receive_timeout(s, int(left));
    int64_t r = task->tls.recv(task->pRAM + got, proc::buffer_size - 1 - got);
    if (r > 0)
        return r;
    int e = task->tls.wsa_error;
    return e == EAGAIN || e == EWOULDBLOCK ? -EAGAIN : 0; // else the connection ended
}

// Reads until the request is complete. Returns its length, 0 when it did not
// complete (time limit, full buffer, or no GET), or -1 when the connection
// ended. *got receives the bytes read. A TLS session waits for its first
// bytes no longer than the detection time-out.
int64_t read_request(K_SO_TASK *task, int s, uint64_t *got, bool tls)
{
    int64_t start = monotonic_ms();
    int64_t deadline = start + k_ws_request_timeout_ms;
    while (*got < proc::buffer_size - 1) {
        int64_t wait_until_ms = tls && *got == 0 ? start + k_detect_timeout_ms : deadline;
        int64_t r = receive_more(task, s, *got, wait_until_ms);
        if (r == 0)
            return -1;
        if (r < 0)
            return 0;
        *got += uint64_t(r);
        if (!starts_like_get(task->pRAM, *got))
            return 0;
        if (uint64_t n = ws_request_length(task->pRAM, *got))
            return int64_t(n);
    }
    return 0;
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
    std::lock_guard<std::mutex> g(ws.ev_send);
    ws.reset_connection();
    ws.send_version = ws.version;
    ws.cb_connected = true;
    return true;
}

// Sends a frame made of a header and a payload under the send lock: copied
// behind its header into the framing buffer when it fits there, else as the
// header and the payload gathered into one send of the channel.
int64_t send_frame_locked(K_SO_TASK *task, uint32_t version, uint32_t opcode,
                          const uint8_t *data, uint64_t size)
{
    k_ws_t &ws = task->ws;
    bool hixie = version < k_ws_version_rfc6455;
    if (ws.p_send && ws_message_fits(version, size, ws.p_send_size)) {
        uint8_t *payload = ws.p_send + (hixie ? k_ws_hixie_header_room : k_ws_header_room);
        memcpy(payload, data, size);
        uint8_t *frame = payload - 1;
        uint64_t frame_size = size + 2;
        if (hixie) {
            frame[0] = 0x00;
            payload[size] = 0xFF;
        } else {
            size_t header = ws_write_header(payload, opcode, size);
            frame = payload - header;
            frame_size = header + size;
        }
        return task->tls.send(frame, frame_size);
    }
    uint8_t room[k_ws_header_room];
    uint8_t *end = room + sizeof room;
    size_t header = hixie ? 1 : ws_write_header(end, opcode, size);
    if (hixie)
        end[-1] = 0x00;
    static const uint8_t hixie_end = 0xFF;
    iovec parts[3] = {{end - header, header},
                      {const_cast<uint8_t *>(data), size_t(size)},
                      {const_cast<uint8_t *>(&hixie_end), hixie ? 1u : 0u}};
    return task->tls.sendv(parts, hixie ? 3 : 2);
}

// A control frame from the worker: the pong to a ping, or the close answer.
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

// The line for a frame that ends the session; a close ends it quietly.
void frame_refused(K_SO_TASK *task, int64_t result)
{
    const char *why = result == 0    ? "an unsupported opcode"
                      : result == -1 ? "a protocol error"
                      : result == -2 ? "a continuation without a message"
                                     : nullptr;
    if (why)
        con_printf("\n!! recv(%u)  WebSocket frame refused: %s  so %i %i\n", task->task_id, why,
                   task->tls.so.load(), task->tls.so_copy);
}

// One complete frame: its payload goes on, a ping is answered, a pong is
// ignored. Returns false when the session ends.
bool frame_done(K_SO_TASK *task, uint8_t *frame, uint64_t in_hand, uint8_t *cursor,
                int64_t result)
{
    k_ws_t &ws = task->ws;
    if (!ws_frame_fits(frame, in_hand, cursor, result)) {
        con_printf("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                   static_cast<unsigned long long>(result),
                   static_cast<unsigned long long>(in_hand));
        task->tls.cb_abort_close = true;
        return false;
    }
    uint64_t size = ws_payload_size(ws.version, result);
    if (ws.control == k_ws_op_ping) {
        send_pong(task, cursor, size);
        return true;
    }
    if (ws.control == k_ws_op_pong || size == 0)
        return true;
    return pass_on(task, cursor, size) == 0;
}

// Keeps the n bytes of an incomplete frame at frame: moved to the start of
// the buffer, behind which the next receive goes. -1 when it can never fit.
int64_t keep_partial(K_SO_TASK *task, uint8_t *frame, uint64_t n)
{
    if (n >= proc::buffer_size - 1) {
        con_printf("\n!! recv(%u)  WebSocket frame larger than the receive buffer of %llu bytes"
                   "  so %i %i\n",
                   task->task_id, static_cast<unsigned long long>(proc::buffer_size - 1),
                   task->tls.so.load(), task->tls.so_copy);
        return -1;
    }
    if (frame != task->pRAM)
        memmove(task->pRAM, frame, n);
    return int64_t(n);
}

} // namespace

int64_t try_websocket(K_SO_TASK *task, int s)
{
    k_ws_t &ws = task->ws;
    if (!task->pRAM || proc::buffer_size < k_ws_min_buffer)
        return 0;
    bool tls = task->tls.ssl.load() != nullptr;
    if (!tls) {
        char get[k_get_size];
        ssize_t r;
        do
            r = recv(s, get, sizeof get, MSG_PEEK);
        while (r < 0 && errno == EINTR);
        if (r != k_get_size || memcmp(get, "GET ", k_get_size) != 0)
            return 0;
    }
    ws.cb_partial = ws.cb_more = ws.cb_fragment = false;
    uint64_t got = 0;
    int64_t length = read_request(task, s, &got, tls);
    set_receive_timeout(s, k_detect_timeout_ms);
    if (length < 0)
        return -1;
    if (length == 0) {
        if (tls && got > 0 && !starts_like_get(task->pRAM, got))
            return int64_t(got); // a TLS client's own data
        if (got > 0 || !tls)
            invalid_handshake();
        return 0;
    }
    if (!answer_request(task, uint64_t(length)))
        return 0;
    uint64_t behind = got - uint64_t(length); // the client's first frames
    memmove(task->pRAM, task->pRAM + length, behind);
    return int64_t(behind);
}

int64_t send_msg(K_SO_TASK *task, const void *data, uint64_t size)
{
    k_ws_t &ws = task->ws;
    if (!ws.cb_connected || size == 0)
        return -1;
    std::lock_guard<std::mutex> g(ws.ev_send);
    uint32_t version = ws.send_version;
    if (version == k_ws_version_none)
        return -1;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t opcode = version < k_ws_version_rfc6455 ? 0 : utf8_opcode(ws, bytes, size);
    return send_frame_locked(task, version, opcode, bytes, size);
}

int64_t ws_frames(K_SO_TASK *task, uint64_t n)
{
    k_ws_t &ws = task->ws;
    uint8_t *frame = task->pRAM;
    for (;;) {
        uint8_t *cursor = nullptr;
        int64_t result = decrypt(ws, frame, n, &cursor);
        if (!cursor && ws.cb_partial)
            return keep_partial(task, frame, n);
        if (!cursor) {
            if (ws.cb_answer_close)
                send_control(task, k_ws_close_answer, sizeof k_ws_close_answer);
            // 0xFF 0x00 is how a hixie-76 client closes: no refusal.
            bool hixie_close = ws.version < k_ws_version_rfc6455 && frame[0] == 0xFF;
            if (!hixie_close)
                frame_refused(task, result);
            return -1;
        }
        if (!frame_done(task, frame, n, cursor, result))
            return -1;
        if (!ws.cb_more)
            return 0;
        uint8_t *next = cursor + result;
        n -= uint64_t(next - frame);
        frame = next;
    }
}
