// The calls that apply and read a serial line's settings on an open
// device: its rates, framing and flow control, break, modem lines, buffers,
// error counts, and the locks that keep other programs off it. The values
// come in the command line's codes; what they mean to people is decided
// above this layer. Each call returns 0 or a negative error code (-ENOTTY
// when the handle is no serial line).
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/file.h"

namespace os {

// Whether h is a terminal (a serial line or a pseudo-terminal). Any thread.
bool is_terminal(file_handle h);

// Sets the line raw and 8-bit clean with the rate (any rate, both
// directions) and the framing: data bits 5 to 8, parity 0 none, 1 odd,
// 2 even, 3 mark, 4 space, stop bits 0 one, 1 one and a half, 2 two. No
// flow control; a read waits for one byte at least. Modem lines, break
// and buffers are left alone. 0, or the error of the first call that
// failed.
int port_configure(file_handle h, std::uint32_t baud, std::uint8_t data_bits,
                   std::uint8_t parity, std::uint8_t stop_bits);

// Sets any rate for both directions.
int port_set_rate(file_handle h, std::uint32_t baud);
// The rates the line runs at, output and input.
int port_rates(file_handle h, std::uint32_t *out, std::uint32_t *in);

// The framing the line holds, in the codes of port_configure (two stop
// bits with five data bits read as one and a half).
int port_framing(file_handle h, std::uint8_t *data_bits, std::uint8_t *parity,
                 std::uint8_t *stop_bits);
// Sets one part of the framing, every other setting as the line holds it.
enum class port_field { data_bits, parity, stop_bits };
int port_set_framing(file_handle h, port_field field, std::uint8_t value);

// Flow control of one direction: what goes to the device (inbound false)
// or what comes from it. A line may have one switch for hardware flow
// control both ways (Linux has): setting it for one sets it for both.
enum : std::uint8_t { k_port_flow_none = 0, k_port_flow_xon_xoff = 1, k_port_flow_hardware = 2 };
int port_flow(file_handle h, bool inbound, std::uint8_t *flow);
int port_set_flow(file_handle h, bool inbound, std::uint8_t flow);

// Holds the line in break (on) or ends it.
int port_set_break(file_handle h, bool on);
// Sends a break of the driver's length (a quarter to half a second),
// waiting for it.
int port_send_break(file_handle h);

// The modem lines, as bits.
enum : unsigned {
    k_port_dtr = 1, k_port_rts = 2, k_port_cts = 4, k_port_dsr = 8, k_port_ri = 16, k_port_cd = 32
};
// Raises (on) or drops the lines given (k_port_dtr, k_port_rts).
int port_set_lines(file_handle h, unsigned lines, bool on);
// The lines' states into *lines.
int port_lines(file_handle h, unsigned *lines);

// Discards what waits in the receive and/or transmit buffer.
int port_purge(file_handle h, bool receive, bool transmit);

// The line's error counts since the driver started counting.
struct port_counts {
    std::uint32_t brk = 0, frame = 0, parity = 0, overrun = 0;
};
int port_error_counts(file_handle h, port_counts *out);

// The bytes that wait in the transmit and the receive buffer.
int port_queues(file_handle h, std::size_t *to_send, std::size_t *received);

// Refuses (on) or allows other openers of the tty (root excepted).
int port_exclusive(file_handle h, bool on);

// Takes the advisory lock that serial programs take on an open device,
// without waiting. 0, -EWOULDBLOCK when another program holds it, or
// another negative error code, which a report names with k_port_lock_call.
int port_lock(file_handle h);
extern const char k_port_lock_call[];
// The process that holds the advisory lock on the device; 0 when unknown.
long port_lock_holder(file_handle h);

} // namespace os
