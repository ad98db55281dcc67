// Any baud rate through the kernel's termios2 (BOTHER), which a file that
// includes <termios.h> cannot use: the two struct termios clash. Private
// to os/posix.
#pragma once
#include <cstdint>

namespace os {

// Sets a rate that has no termios constant, both directions. 0 or -errno.
int set_custom_baud(int fd, std::uint32_t baud_rate);
// The rates a tty runs at, any rate, output and input: 0, or -errno when
// fd is no tty.
int read_speeds(int fd, std::uint32_t *out, std::uint32_t *in);

} // namespace os
