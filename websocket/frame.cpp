// WebSocket framing: outgoing headers, unmasking, and the in-place decoder
// of client frames with its carry-over state (incomplete frame starts, the
// saved first byte of the next frame, the data frame whose payload streams
// through in pieces, fragmented messages).
#include "websocket/frame.h"

#include <cstring>

#include "websocket/utf8.h"

namespace {

constexpr uint8_t k_fin = 0x80;
constexpr uint8_t k_reserved_bits = 0x70;
constexpr uint8_t k_opcode_bits = 0x0F;
constexpr uint8_t k_mask_bit = 0x80;
constexpr uint8_t k_length_bits = 0x7F;
constexpr uint8_t k_length_16 = 126; // a 2-byte length follows
constexpr uint8_t k_length_64 = 127; // an 8-byte length follows
constexpr uint8_t k_hixie_start = 0x00;
constexpr uint8_t k_hixie_end = 0xFF;

bool is_rfc6455(uint32_t version) { return version >= k_ws_version_rfc6455; }

// Incomplete frame: the caller keeps the bytes and reads more behind them.
int64_t partial(ws_state &ws, uint64_t length)
{
    ws.cb_partial = true;
    return static_cast<int64_t>(length);
}

// The client closes: no more frames are decoded on this connection.
int64_t closed(ws_state &ws, bool answer)
{
    ws.version = k_ws_version_none;
    ws.cb_answer_close = answer;
    return k_ws_closed;
}

// The next piece of a hixie-76 message whose payload goes on at p, n bytes
// before the end of the read: up to the 0xFF that ends it (counted in the
// result and turned into 0), or to the end of the read (the 0 then goes into
// the spare byte behind it).
int64_t hixie76_piece(ws_state &ws, uint8_t *p, uint64_t n, uint8_t **cursor)
{
    *cursor = p;
    const void *end = memchr(p, k_hixie_end, n);
    if (!end) {
        ws.cb_in_payload = true;
        p[n] = 0;
        return static_cast<int64_t>(n);
    }
    uint64_t offset = static_cast<uint64_t>(static_cast<const uint8_t *>(end) - p);
    p[offset] = 0;
    ws.cb_in_payload = false;
    ws.cb_more = offset + 1 < n;
    return static_cast<int64_t>(offset + 1);
}

int64_t decrypt_hixie76(ws_state &ws, uint8_t *data, uint64_t length, uint8_t **cursor)
{
    ws.cb_more = false;
    if (length == 0)
        return closed(ws, false);
    if (ws.cb_in_payload)
        return hixie76_piece(ws, data, length, cursor);
    if (data[0] != k_hixie_start)
        return -1;
    // A read may end right behind the start byte: wait for the rest.
    if (length == 1)
        return partial(ws, length);
    if (data[1] == k_hixie_end) // the empty message 0x00 0xFF closes
        return closed(ws, false);
    return hixie76_piece(ws, data + 1, length - 1, cursor);
}

// The fragment rules of data frames (opcodes 0 to 2): a continuation needs
// a fragmented message in progress (-2 otherwise), and a new message must
// not begin inside one (-3). 0 when the frame may come.
int64_t fragment_rule(const ws_state &ws, uint8_t b0)
{
    bool continuation = (b0 & k_opcode_bits) == k_ws_op_continuation;
    if (continuation && !ws.cb_fragment)
        return k_ws_lone_continuation;
    if (!continuation && ws.cb_fragment)
        return k_ws_message_in_message;
    return 0;
}

// The rules of a frame's first byte: no reserved bit, a known opcode, FIN
// on a control frame, and the fragment rules of a data frame. 1 when the
// frame may come, else the result that refuses it.
int64_t first_byte_rule(const ws_state &ws, uint8_t b0)
{
    if (b0 & k_reserved_bits)
        return -1;
    uint32_t opcode = b0 & k_opcode_bits;
    if (opcode > k_ws_op_pong || (opcode > k_ws_op_binary && opcode < k_ws_op_close))
        return 0;
    if (opcode >= k_ws_op_close)
        return (b0 & k_fin) ? 1 : -1;
    int64_t rule = fragment_rule(ws, b0);
    return rule ? rule : 1;
}

// Whether a close frame's payload is one a client may send: empty, or a
// status code that may be sent on the wire (RFC 6455 section 7.4) and an
// optional reason. One byte, or a code kept for other uses, is not.
bool valid_close(const uint8_t *payload, uint64_t n)
{
    if (n == 0)
        return true;
    if (n == 1)
        return false;
    unsigned code = unsigned(payload[0]) << 8 | payload[1];
    bool registered = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
    return registered || (code >= 3000 && code <= 4999);
}

// Once a data frame's last byte is decoded: a message without FIN begins
// (or goes on with) fragments, a final frame ends them. Done only then, so
// that the state says what the next frame may be.
void step_fragments(ws_state &ws, uint8_t b0)
{
    ws.cb_fragment = !(b0 & k_fin);
}

// Reads the payload length of the frame at data into *payload_length and
// returns the header size before the key, or 0 when the length bytes are not
// all in hand. A 64-bit length has its most significant bit clear.
uint64_t read_length(const uint8_t *data, uint64_t length, uint64_t *payload_length)
{
    uint8_t code = data[1] & k_length_bits;
    uint64_t size = code == k_length_16 ? 4 : code == k_length_64 ? 10 : 2;
    if (length < size)
        return 0;
    uint64_t n = code;
    if (size > 2) {
        n = 0;
        for (uint64_t i = 2; i < size; i++)
            n = (n << 8) | data[i];
    }
    *payload_length = n;
    return size;
}

// The next piece of the data frame in progress, whose payload goes on at p,
// n bytes before the end of the read: up to the frame's end or the read's,
// unmasked with the key where the last piece left it. The byte behind the
// piece becomes 0, its old value kept in saved_byte when a frame begins
// there.
int64_t payload_piece(ws_state &ws, uint8_t *p, uint64_t n, uint8_t **cursor)
{
    uint64_t size = ws.payload_left < n ? ws.payload_left : n;
    if (ws.cb_masked)
        ws_unmask(p, size, ws.key, ws.key_offset);
    ws.key_offset = static_cast<uint32_t>((ws.key_offset + size) & 3);
    ws.payload_left -= size;
    ws.cb_in_payload = ws.payload_left > 0;
    if (!ws.cb_in_payload)
        step_fragments(ws, ws.frame_b0);
    if (size < n) {
        ws.cb_more = true;
        ws.saved_byte = p[size];
    }
    p[size] = 0;
    *cursor = p;
    return static_cast<int64_t>(size);
}

// A whole control frame: header bytes, then payload_length bytes at
// payload, all in hand, unmasked already; length counts from data.
int64_t control_frame(ws_state &ws, uint8_t *data, uint64_t length, uint8_t *payload,
                      uint64_t payload_length, uint8_t **cursor)
{
    uint32_t opcode = data[0] & k_opcode_bits;
    if (opcode == k_ws_op_close)
        return valid_close(payload, payload_length) ? closed(ws, true) : -1;
    uint64_t end = static_cast<uint64_t>(payload - data) + payload_length;
    if (end < length) {
        ws.cb_more = true;
        ws.saved_byte = data[end];
    }
    data[end] = 0;
    ws.control = opcode;
    *cursor = payload;
    return static_cast<int64_t>(payload_length);
}

int64_t decrypt_rfc6455(ws_state &ws, uint8_t *data, uint64_t length, uint8_t **cursor)
{
    if (ws.cb_more)
        data[0] = ws.saved_byte;
    ws.cb_more = false;
    if (length == 0)
        return closed(ws, true);
    if (ws.cb_in_payload)
        return payload_piece(ws, data, length, cursor);
    uint8_t b0 = data[0];
    if (int64_t rule = first_byte_rule(ws, b0); rule != 1)
        return rule;
    bool control = (b0 & k_opcode_bits) >= k_ws_op_close;
    if (length < 2)
        return partial(ws, length);
    uint64_t payload_length = 0;
    uint64_t header = read_length(data, length, &payload_length);
    if (header == 0)
        return partial(ws, length);
    if (control && payload_length > k_ws_control_max)
        return -1;
    if (payload_length >> 63)
        return -1;
    const uint8_t *key = nullptr;
    if (data[1] & k_mask_bit) {
        if (length - header < 4)
            return partial(ws, length);
        key = data + header;
        header += 4;
    }
    uint64_t in_hand = length - header;
    // A control frame is answered whole; a data frame streams once a byte
    // of its payload is here (an empty one is whole at once).
    if (control ? payload_length > in_hand : payload_length > 0 && in_hand == 0)
        return partial(ws, length);

    if (control) {
        if (key)
            ws_unmask(data + header, payload_length, key);
        return control_frame(ws, data, length, data + header, payload_length, cursor);
    }
    ws.frame_b0 = b0;
    ws.payload_left = payload_length;
    ws.cb_masked = key != nullptr;
    if (key)
        memcpy(ws.key, key, sizeof ws.key);
    ws.key_offset = 0;
    return payload_piece(ws, data + header, in_hand, cursor);
}

void put_word(uint8_t *p, uint64_t w) { memcpy(p, &w, sizeof w); }

uint64_t get_word(const uint8_t *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

} // namespace

void ws_state::reset_decoder()
{
    cb_partial = false;
    cb_more = false;
    cb_fragment = false;
    cb_in_payload = false;
    payload_left = 0;
    frame_b0 = 0;
    cb_masked = false;
    key_offset = 0;
}

void ws_state::reset_connection()
{
    reset_decoder();
    opcode = k_ws_op_text;
    utf8_pending = 3;
    utf8_start = 1;
    utf8_lead = 0;
    control = 0;
    cb_answer_close = false;
}

size_t ws_header_size(uint32_t version, uint64_t length)
{
    if (!is_rfc6455(version))
        return k_ws_hixie_header_room;
    if (length <= 125)
        return 2;
    return length <= 65535 ? 4 : 10;
}

size_t ws_write_header(uint8_t *payload, uint32_t opcode, uint64_t length)
{
    size_t size = ws_header_size(k_ws_version_rfc6455, length);
    uint8_t *h = payload - size;
    h[0] = static_cast<uint8_t>(k_fin | opcode);
    if (size == 2) {
        h[1] = static_cast<uint8_t>(length);
        return size;
    }
    h[1] = size == 4 ? k_length_16 : k_length_64;
    for (size_t i = size - 1; i >= 2; i--, length >>= 8)
        h[i] = static_cast<uint8_t>(length);
    return size;
}

ws_framing ws_frame(ws_state &ws, const uint8_t *payload, uint64_t length,
                    uint8_t (&room)[k_ws_header_room])
{
    static const uint8_t hixie_end = k_hixie_end;
    uint8_t *end = room + k_ws_header_room;
    if (is_rfc6455(ws.version)) {
        size_t size = ws_write_header(end, utf8_opcode(ws, payload, length), length);
        return {end - size, size, nullptr, 0};
    }
    end[-1] = k_hixie_start;
    return {end - 1, 1, &hixie_end, 1};
}

bool ws_message_fits(uint32_t version, uint64_t length, uint64_t send_size)
{
    uint64_t room = is_rfc6455(version) ? k_ws_header_room : k_ws_hixie_header_room + 1;
    return send_size >= room && length <= send_size - room;
}

void ws_unmask(uint8_t *payload, uint64_t n, const uint8_t key[4], uint64_t offset)
{
    uint8_t key8[8];
    for (uint64_t i = 0; i < 8; i++)
        key8[i] = key[(offset + i) & 3];
    const uint64_t k = get_word(key8);
    uint8_t *p = payload;
    for (; n >= 64; n -= 64, p += 64) {
        for (int i = 0; i < 64; i += 8)
            put_word(p + i, get_word(p + i) ^ k);
    }
    for (; n >= 8; n -= 8, p += 8)
        put_word(p, get_word(p) ^ k);
    // Every step so far was a multiple of 4 bytes: the key starts over here.
    for (uint64_t i = 0; i < n; i++)
        p[i] ^= key8[i & 3];
}

int64_t decrypt(ws_state &ws, uint8_t *data, uint64_t length, uint8_t **cursor)
{
    ws.control = 0;
    ws.cb_answer_close = false;
    *cursor = nullptr;
    if (ws.version == k_ws_version_none)
        return k_ws_closed;
    ws.cb_partial = false;
    if (!is_rfc6455(ws.version))
        return decrypt_hixie76(ws, data, length, cursor);
    return decrypt_rfc6455(ws, data, length, cursor);
}

uint64_t ws_payload_size(const ws_state &ws, int64_t result)
{
    if (result <= 0)
        return 0;
    uint64_t n = static_cast<uint64_t>(result);
    // A hixie-76 piece counts the terminator it ends at.
    return is_rfc6455(ws.version) || ws.cb_in_payload ? n : n - 1;
}

bool ws_frame_fits(const uint8_t *frame, uint64_t in_hand, const uint8_t *cursor, int64_t result)
{
    if (!cursor || cursor < frame || result < 0)
        return false;
    uint64_t header = static_cast<uint64_t>(cursor - frame);
    return header <= in_hand && static_cast<uint64_t>(result) <= in_hand - header;
}
