// The termios values of a serial line: the speed constants and the raw
// settings the bridge runs a line with.
#include "os/posix/termios.h"

namespace os {

// Builds a serial line's settings purely as values, touching no device. make_termios starts from
// the settings passed in, makes them raw, lays the framing on top and, when standard_speed knows
// the rate, stores it through set_standard_speed.
speed_t standard_speed(std::uint32_t baud_rate)
{
    static const struct {
        std::uint32_t rate;
        speed_t speed;
    } rates[] = {
        {50, B50},         {75, B75},           {110, B110},         {134, B134},
        {150, B150},       {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    // Only exact rates match: 9600 gives B9600, 250000 falls through to 0.
    for (const auto &r : rates)
        if (r.rate == baud_rate)
            return r.speed;
    return 0;
}

void set_standard_speed(termios &t, speed_t speed)
{
    t.c_cflag &= ~CIBAUD;
    cfsetspeed(&t, speed);
}

termios make_termios(termios t, std::uint32_t baud_rate, std::uint8_t byte_size,
                     std::uint8_t parity, std::uint8_t stop_bits)
{
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // Has to come first, since it sets eight data bits and no parity itself and would undo the
    // framing chosen below.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // byte_size must be 5 to 8, which gives index 0 to 3.
    t.c_cflag |= sizes[byte_size - 5];
    if (parity != 0)
        t.c_cflag |= PARENB;
    // Odd and mark share PARODD: 1 sets PARENB and PARODD, 2 PARENB alone, 3 all three flags, 4
    // PARENB and CMSPAR.
    if (parity == 1 || parity == 3)
        t.c_cflag |= PARODD;
    if (parity >= 3)
        t.c_cflag |= CMSPAR; // mark (with PARODD) or space
    if (stop_bits != 0)
        t.c_cflag |= CSTOPB; // Linux has no 1.5: with 5 data bits CSTOPB gives it
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Any other rate leaves the speed that t came with, and set_custom_baud can set it on the open
    // device.
    if (speed_t speed = standard_speed(baud_rate))
        set_standard_speed(t, speed);
    return t;
}

} // namespace os
