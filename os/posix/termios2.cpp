// Any baud rate through termios2, both directions. This file must not
// include <termios.h>, whose struct termios clashes with the kernel's
// headers.
#include "os/posix/termios2.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace os {

int set_custom_baud(int fd, std::uint32_t baud_rate)
{
    struct termios2 t2;
    if (ioctl(fd, TCGETS2, &t2) != 0)
        return -errno;
    t2.c_cflag &= ~CBAUD;
    t2.c_cflag |= BOTHER;
    t2.c_cflag &= ~(CBAUD << IBSHIFT);
    t2.c_cflag |= BOTHER << IBSHIFT;
    t2.c_ispeed = baud_rate;
    t2.c_ospeed = baud_rate;
    return ioctl(fd, TCSETS2, &t2) == 0 ? 0 : -errno;
}

int read_speeds(int fd, std::uint32_t *out, std::uint32_t *in)
{
    struct termios2 t2;
    if (ioctl(fd, TCGETS2, &t2) != 0)
        return -errno;
    *out = t2.c_ospeed;
    *in = t2.c_ispeed;
    return 0;
}

} // namespace os
