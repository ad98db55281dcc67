// What the server sends a Telnet client, as bytes: data with every 0xFF
// doubled, and COM-PORT-OPTION messages. Pure.
#pragma once
#include <cstddef>
#include <cstdint>

// The bytes before the first 0xFF in data[0..n): all of them when it has
// none (the data then goes out as it is).
size_t tn_plain_prefix(const uint8_t *data, size_t n);

// Escapes as much of in[0..n) as fits in room bytes at out, every 0xFF
// doubled and never a pair cut: returns the bytes written; *used receives
// the input bytes they hold. room must be at least 2.
size_t tn_escape(const uint8_t *in, size_t n, uint8_t *out, size_t room, size_t *used);

// The longest value a COM-PORT-OPTION message of the server carries (a
// signature), and the room such a message needs with every value byte
// doubled: IAC SB option command, value, IAC SE.
constexpr size_t k_cpo_value_max = 64;
constexpr size_t k_cpo_message_max = 4 + 2 * k_cpo_value_max + 2;

// IAC SB COM-PORT-OPTION command value IAC SE, 0xFF in the value doubled;
// a value longer than k_cpo_value_max is cut there. Writes out (room for
// k_cpo_message_max bytes); returns the size.
size_t cpo_message(uint8_t *out, uint8_t command, const uint8_t *value, size_t n);
// The same with a one-byte value, and with a baud rate (four bytes, in
// network order).
size_t cpo_message_byte(uint8_t *out, uint8_t command, uint8_t value);
size_t cpo_message_baud(uint8_t *out, uint8_t command, uint32_t baud);
