// COM-PORT-OPTION (RFC 2217) as values: a client's command read from its
// subnegotiation, the RFC's codes for parity and stop bits against the
// codes the command line uses (-y, -S), and the modem and line states the
// server notifies. Pure.
#pragma once
#include <cstddef>
#include <cstdint>

// A command of the client: the subnegotiation's bytes after the option.
struct cpo_request {
    bool valid = false; // a known command with a value of its size
    uint8_t command = 0;
    const uint8_t *value = nullptr;
    size_t size = 0;
};

// Reads a COM-PORT-OPTION subnegotiation (sub[0] is the option, 44).
// valid is false for a command the server does not take from a client (an
// unknown one, or a server's answer) and for a value of the wrong size.
cpo_request cpo_read(const uint8_t *sub, size_t n);

// The four-byte baud rate of SET-BAUDRATE, in network order.
uint32_t cpo_baud(const uint8_t *value);

// What the mappings below give for a value out of range.
constexpr uint8_t k_cpo_no_value = 0xFF;

// The command line's parity code (0 none, 1 odd, 2 even, 3 mark, 4 space)
// for the RFC's (1 to 5), and back.
uint8_t cpo_parity_to_line(uint8_t rfc);
uint8_t cpo_parity_from_line(uint8_t line);
// The command line's stop-bit code (0 one, 1 one and a half, 2 two) for the
// RFC's (1 one, 2 two, 3 one and a half), and back.
uint8_t cpo_stop_to_line(uint8_t rfc);
uint8_t cpo_stop_from_line(uint8_t line);

// The modem state to notify: the levels now (the RFC's high nibble) with
// the change bits against the levels before (a ring indicator only on its
// trailing edge).
uint8_t cpo_modem_state(uint8_t levels_before, uint8_t levels_now);

// Error counts of a serial line, as the driver keeps them.
struct cpo_error_counts {
    uint32_t brk = 0, frame = 0, parity = 0, overrun = 0;
};
// The line-state events between two readings of the counts: break,
// framing, parity and overrun bits for each count that moved.
uint8_t cpo_line_events(const cpo_error_counts &before, const cpo_error_counts &now);
