// The termios values of a serial line on POSIX, kept apart from the calls
// so that tests can check them as values. Private to os/posix.
#pragma once
#include <cstdint>
#include <termios.h>

namespace os {

// The termios speed constant of a standard rate; 0 when the rate is not one.
speed_t standard_speed(std::uint32_t baud_rate);

// Sets a standard speed into t for both directions. The input speed field
// (CIBAUD) is cleared, so that the input follows the output: an input rate
// that termios2 set earlier (BOTHER) would otherwise stay in force under a
// new output rate.
void set_standard_speed(termios &t, speed_t speed);

// Raw 8-bit-clean settings on top of t: data bits, parity (0 none, 1 odd,
// 2 even, 3 mark, 4 space), stop bits (0 one, 1 and 2 two), no flow control.
// A standard rate is set too. A read waits for at least one byte (VMIN 1):
// with VMIN 0 a tty read returns 0 when empty, even on a non-blocking fd,
// which would look like the end of the port.
termios make_termios(termios t, std::uint32_t baud_rate, std::uint8_t byte_size,
                     std::uint8_t parity, std::uint8_t stop_bits);

} // namespace os
