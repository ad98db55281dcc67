// WebSocket framing over bytes: the header of an outgoing frame written in
// front of its payload, the unmasking of client payloads, and decrypt, which
// decodes client frames in place inside the receive buffer, a data frame's
// payload in pieces as its bytes arrive, and carries its state across reads
// in ws_state. No I/O happens here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "websocket/utf8.h"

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
// The close a client gets when the bridge stops or its device goes away:
// 1001, going away.
constexpr uint8_t k_ws_close_going_away[4] = {0x88, 0x02, 0x03, 0xE9};
// The largest payload of a control frame (ping, pong, close).
constexpr uint64_t k_ws_control_max = 125;
// Room a sender keeps in front of a payload for its header: two bytes and an
// 8-byte extended length for RFC 6455, the 0x00 start byte for hixie-76.
constexpr size_t k_ws_header_room = 2 + 8;
constexpr size_t k_ws_hixie_header_room = 1;
// The most bytes decrypt leaves incomplete for its caller to keep and
// complete: a control frame, which is answered whole, with its length in the
// 8-byte form (allowed, though not the shortest), its key and 125 bytes of
// payload. A data frame's payload streams, so of a data frame no more than
// its header and key (14 bytes) are ever kept.
constexpr size_t k_ws_kept_max = 2 + 8 + 4 + k_ws_control_max;

// The per-session state of framing and decoding, with the text/binary choice
// of the outgoing stream. The session record derives from it; the handshake sets version, the send path
// owns the utf8 and opcode fields (under its send lock), the receive path
// owns the decoder fields. All of one session's fields are touched by its own
// threads only as just said.
struct ws_state : ws_text_choice {
    uint8_t saved_byte = 0;   // first byte of the next frame, overwritten by a payload's 0
    bool cb_partial = false;  // the frame in hand is incomplete
    bool cb_more = false;     // bytes follow the decoded frame in this read
    bool cb_fragment = false; // a fragmented message is in progress
    // A data frame (a hixie-76 message) whose payload goes on in the next
    // read: the piece just decoded was not its last.
    bool cb_in_payload = false;
    uint64_t payload_left = 0; // RFC 6455: bytes of that payload still to come
    uint8_t frame_b0 = 0;      // RFC 6455: its first byte (FIN, opcode)
    bool cb_masked = false;    // RFC 6455: its payload is masked with key
    uint8_t key[4] = {};       // its masking key
    uint32_t key_offset = 0;   // the key byte of its next payload byte, 0 to 3
    uint32_t version = k_ws_version_none;
    uint32_t control = 0;         // 9 ping or 10 pong: the frame just decoded
    bool cb_answer_close = false; // the client closed; answer with k_ws_close_answer

    // The decoder of a fresh connection: no frame in hand or in progress.
    void reset_decoder();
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
// (offset + i) mod 4 onto byte i: offset is the position in the frame's
// payload of the first byte, for a payload unmasked in pieces. Any alignment.
void ws_unmask(uint8_t *payload, uint64_t n, const uint8_t key[4], uint64_t offset = 0);

// Decodes the client bytes at data; length counts the bytes from there to the
// end of the read. They begin a frame, or, while cb_in_payload is set, go on
// with the payload of the data frame (hixie-76 message) in progress. Clears
// control and cb_answer_close and sets *cursor to null at entry. Results:
//   *cursor set: payload bytes were decoded: a whole frame, or a piece of a
//     data frame's payload. They start at *cursor, and cursor + result is
//     where decoding goes on; cb_more says whether bytes follow in this read
//     (then the next call must be at cursor + result, where decrypt puts back
//     saved_byte). cb_in_payload says that the frame's payload goes on in
//     the next read (its piece then ran to the end of this one).
//     RFC 6455: result is the piece's length (0 is possible for a whole
//     frame), the piece is unmasked, and the byte after it is set to 0 (it
//     may be the byte after the read: the caller keeps one spare byte
//     there). A data frame whose payload is not all in hand is decoded in
//     pieces as soon as one payload byte of it is: its first piece follows
//     its header, each later piece is the start of a read, and the last one
//     may have bytes behind it. control 9 is a ping: answer it with a pong
//     of the same payload; control 10 is a pong: ignore it; neither goes to
//     the serial side, and both come whole. control 0: deliver the bytes.
//     hixie-76: a piece that ends at the 0xFF terminator counts it: result is
//     its length + 1 and the 0xFF was turned into 0; a piece without it (the
//     message goes on) has result equal to its length, and a 0 follows it.
//     ws_payload_size gives the bytes to deliver.
//   *cursor null, cb_partial set: a frame's start is incomplete (a header, a
//     masking key, a whole control frame, hixie-76's lone 0x00; at most
//     k_ws_kept_max bytes); result equals length and the data is as it was.
//     Move these bytes to the buffer start and read more behind them.
//   *cursor null and result 0 or less: end the connection.
//      0: an unsupported RFC 6455 opcode (3-7 and 11-15).
//     -1: a protocol error: a reserved bit; a control frame without FIN or
//         longer than 125 bytes; a 64-bit length with its top bit set; a
//         close whose payload is one byte or whose status code may not be
//         sent (RFC 6455 section 7.4) (RFC 6455); data that does not begin
//         with 0x00 (hixie-76).
//     -2: a continuation frame while no fragmented message is in progress.
//     -3: a new data frame while a fragmented message is in progress.
//     -8: version is 0, or the client closes (or length is 0); version is
//         then 0. For an RFC 6455 close cb_answer_close is set: send
//         k_ws_close_answer, then end.
//   Results 0 to -3 fail an RFC 6455 connection: send
//   k_ws_close_protocol_error, then end.
// A frame's length is bounded only by the protocol (2^63 - 1 bytes). The
// fragment state (cb_fragment) changes when a data frame's last byte is
// decoded. decrypt itself sends nothing.
int64_t decrypt(ws_state &ws, uint8_t *data, uint64_t length, uint8_t **cursor);

// decrypt's results that end the connection, by name (see above).
constexpr int64_t k_ws_unsupported_opcode = 0;
constexpr int64_t k_ws_protocol_error = -1;
constexpr int64_t k_ws_lone_continuation = -2;
constexpr int64_t k_ws_message_in_message = -3;
constexpr int64_t k_ws_closed = -8;

// The number of payload bytes to deliver for a piece of result that decrypt
// has just decoded (0 for a result of 0 or less).
uint64_t ws_payload_size(const ws_state &ws, int64_t result);

// Whether the bytes that decrypt decoded at frame (header, key and payload
// piece; for hixie-76 the 0x00, the piece and its 0xFF) lie within the
// in_hand bytes that were given to it.
bool ws_frame_fits(const uint8_t *frame, uint64_t in_hand, const uint8_t *cursor, int64_t result);
