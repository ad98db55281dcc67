// The rate a tty runs at, whatever it is (termios2 keeps any rate). This
// file must not include <termios.h>, whose struct termios clashes with the
// kernel's headers.
#include <asm/termbits.h>
#include <cerrno>
#include <cstdint>
#include <sys/ioctl.h>

#include "serial/control.h"

int line_speed(int fd, uint32_t *baud)
{
    struct termios2 t2;
    if (ioctl(fd, TCGETS2, &t2) != 0)
        return -errno;
    *baud = t2.c_ospeed;
    return 0;
}
