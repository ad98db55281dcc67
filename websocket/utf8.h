// The frame type of outgoing RFC 6455 messages: text only for a message that
// is valid UTF-8 on its own (a browser fails the connection on a text message
// that is not), binary otherwise; a stream with bytes that no cut can explain
// goes binary for the rest of the connection.
#pragma once
#include <cstdint>

// The outgoing stream's side of the choice, kept per session.
struct ws_text_choice {
    uint32_t opcode_forced = 0; // 0 choose per message, 1 always text, 2 always binary
    uint32_t opcode = 1;        // 1 text, 2 binary for good
    int32_t utf8_pending = 3;   // continuation bytes the stream owes; -1 after invalid bytes
    uint32_t utf8_start = 1;    // 1 while the outgoing stream is at its start
    uint8_t utf8_lead = 0;      // lead byte of an open sequence when only it was sent
};

// Returns 1 (text) or 2 (binary) for the length bytes at payload, and keeps the
// session's stream state:
// - opcode_forced 1 or 2 wins and becomes opcode; once opcode is 2 it stays 2.
// - A message that is exactly 0xFF, or exactly 0x00 0xFF, goes binary and
//   leaves the session as it was.
// - A message goes as text when it is valid UTF-8 (RFC 3629) on its own.
// - A message cut inside a sequence goes binary and keeps the session in text
//   mode: at its start, continuation bytes that complete the sequence the
//   previous message left open (utf8_pending of them; at the stream's start,
//   utf8_start 1, up to three), or at its end, a valid but incomplete last
//   sequence (which sets utf8_pending and utf8_lead for the next message).
// - Bytes that are invalid wherever the stream is cut set opcode to 2 and
//   utf8_pending to -1 for good.
// Called by the send path only, under the session's send lock.
uint32_t utf8_opcode(ws_text_choice &ws, const uint8_t *payload, uint64_t length);
