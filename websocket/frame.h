// WebSocket framing over bytes: the header of an outgoing frame written in
// front of its payload, the unmasking of client payloads, and decrypt, which
// decodes one client frame at a time in place inside the receive buffer and
// carries its state across reads in ws_state. No I/O happens here.
#pragma once
#include <cstddef>
#include <cstdint>

// Protocol generations as a session's version holds them.
constexpr uint32_t k_ws_version_none = 0;
constexpr uint32_t k_ws_version_hixie76 = 8; // any value below 13 frames as hixie-76
constexpr uint32_t k_ws_version_rfc6455 = 13;

// Opcodes of RFC 6455 frames.
constexpr uint32_t k_ws_op_continuation = 0, k_ws_op_text = 1, k_ws_op_binary = 2;
constexpr uint32_t k_ws_op_close = 8, k_ws_op_ping = 9, k_ws_op_pong = 10;

// The answer to a client's close: FIN and close, payload length 2, status 1000.
constexpr uint8_t k_ws_close_answer[4] = {0x88, 0x02, 0x03, 0xE8};
// The close that fails a connection whose client broke the protocol: 1002.
constexpr uint8_t k_ws_close_protocol_error[4] = {0x88, 0x02, 0x03, 0xEA};
// The largest payload of a control frame (ping, pong, close).
constexpr uint64_t k_ws_control_max = 125;
// Room a sender keeps in front of a payload for its header: two bytes and an
// 8-byte extended length for RFC 6455, the 0x00 start byte for hixie-76.
constexpr size_t k_ws_header_room = 2 + 8;
constexpr size_t k_ws_hixie_header_room = 1;
// The largest frame a client may send as a control frame: header, key, payload.
constexpr size_t k_ws_control_frame_max = 2 + 4 + k_ws_control_max;

// The per-session state of framing, decoding and the text/binary choice. The
// session record derives from it; the handshake sets version, the send path
// owns the utf8 and opcode fields (under its send lock), the receive path
// owns the decoder fields. All of one session's fields are touched by its own
// threads only as just said.
struct ws_state {
    uint8_t saved_byte = 0;   // first byte of the next frame, overwritten by a payload's 0
    bool cb_partial = false;  // the frame in hand is incomplete
    bool cb_more = false;     // bytes follow the decoded frame in this read
    bool cb_fragment = false; // a fragmented message is in progress
    uint32_t opcode_forced = 0; // 0 choose per message, 1 always text, 2 always binary
    uint32_t opcode = 1;        // 1 text, 2 binary for good
    int32_t utf8_pending = 3;   // continuation bytes the stream owes; -1 after invalid bytes
    uint32_t utf8_start = 1;    // 1 while the outgoing stream is at its start
    uint8_t utf8_lead = 0;      // lead byte of an open sequence when only it was sent
    uint32_t version = k_ws_version_none;
    uint32_t control = 0;         // 9 ping or 10 pong: the frame just decoded
    bool cb_answer_close = false; // the client closed; answer with k_ws_close_answer

    // The state of a fresh connection, as the handshake leaves it.
    void reset_connection();
};

// Header size of an outgoing frame of length payload bytes: 2, 4 or 10 for RFC
// 6455 (version 13), 1 (the 0x00 before the payload) below 13.
size_t ws_header_size(uint32_t version, uint64_t length);

// Writes the RFC 6455 header of one unmasked final frame with opcode directly in
// front of payload and returns its size; the frame starts at payload - size.
// The caller keeps k_ws_header_room bytes in front of payload.
size_t ws_write_header(uint8_t *payload, uint32_t opcode, uint64_t length);

// The framing of one outgoing message of length bytes at payload: its
// header, written at the end of the k_ws_header_room bytes of room, and
// the bytes that follow the payload (hixie-76's 0xFF; none for RFC 6455).
// RFC 6455 asks utf8_opcode for the frame type. version must not be 0.
struct ws_framing {
    const uint8_t *header;
    size_t header_size;
    const uint8_t *trailer;
    size_t trailer_size;
};
ws_framing ws_frame(ws_state &ws, const uint8_t *payload, uint64_t length,
                    uint8_t (&room)[k_ws_header_room]);

// Whether a message of length bytes fits a framing buffer of send_size bytes
// with the header room (and the 0xFF after it for hixie-76).
bool ws_message_fits(uint32_t version, uint64_t length, uint64_t send_size);

// XORs n payload bytes in place with the 4-byte masking key, the key's byte
// i mod 4 onto byte i. Any alignment.
void ws_unmask(uint8_t *payload, uint64_t n, const uint8_t key[4]);

// Decodes the client frame that starts at data; length counts the bytes from
// there to the end of the read. Clears control and cb_answer_close and sets
// *cursor to null at entry. Results:
//   *cursor set: one complete frame was decoded; its payload starts at
//     *cursor and cursor + result is where the next frame begins; cb_more
//     says whether bytes follow in this read (then the next call must be at
//     cursor + result, where decrypt puts back saved_byte).
//     RFC 6455: result is the payload length (0 is possible), the payload is
//     unmasked, and the byte after it is set to 0 (it may be the byte after the
//     read: the caller keeps one spare byte there). control 9 is a ping: answer
//     it with a pong of the same payload; control 10 is a pong: ignore it;
//     neither goes to the serial side. control 0: deliver the payload.
//     hixie-76: result is the payload length + 1 and the 0xFF terminator was
//     turned into 0; deliver result - 1 bytes (ws_payload_size).
//   *cursor null, cb_partial set: the frame is incomplete; result equals length
//     and the data is as it was. Move these bytes to the buffer start and
//     read more behind them.
//   *cursor null and result 0 or less: end the connection.
//      0: an unsupported RFC 6455 opcode (3-7 and 11-15).
//     -1: a protocol error: a reserved bit; a control frame without FIN or
//         longer than 125 bytes; a 64-bit length with its top bit set; a
//         close whose payload is one byte or whose status code may not be
//         sent (RFC 6455 section 7.4) (RFC 6455); data that does not begin
//         with 0x00 (hixie-76).
//     -2: a continuation frame while no fragmented message is in progress.
//     -3: a new data frame while a fragmented message is in progress.
//     -8: version is 0, or the client closes; version is then 0. For an RFC
//         6455 close cb_answer_close is set: send k_ws_close_answer, then end.
//   Results 0 to -3 fail an RFC 6455 connection: send
//   k_ws_close_protocol_error, then end.
// decrypt itself sends nothing.
int64_t decrypt(ws_state &ws, uint8_t *data, uint64_t length, uint8_t **cursor);

// The number of payload bytes to deliver for a complete frame of result.
uint64_t ws_payload_size(uint32_t version, int64_t result);

// Whether the complete frame that decrypt decoded at frame (header, key and
// payload; for hixie-76 the 0x00, the payload and the 0xFF) lies within the
// in_hand bytes that were given to it.
bool ws_frame_fits(const uint8_t *frame, uint64_t in_hand, const uint8_t *cursor, int64_t result);
