// The kernel's struct termios2 (asm-generic/termbits.h), which carries the
// real rate of a BOTHER speed, for the serial tests to read a tty's rate
// independently of the code under test. Its header cannot share a file with
// <termios.h>, so the layout is written out here.
#pragma once
#include <sys/ioctl.h>
#include <termios.h>

struct kernel_termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long k_tcgets2 = _IOR('T', 0x2A, kernel_termios2);
