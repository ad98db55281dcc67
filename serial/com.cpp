// The serial port: open, termios settings, DTR and RTS, flush.
#include "serial/com.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/console.h"
#include "serial/file.h"

std::string com_device_name(const char *name)
{
    const char *p = name;
    if (strncmp(p, "\\\\.\\", 4) == 0)
        p += 4;
    if (strncmp(p, "COM", 3) == 0 && p[3] >= '1' && p[3] <= '9' &&
        strspn(p + 3, "0123456789") == strlen(p + 3) && strlen(p + 3) <= 3)
        return "/dev/ttyS" + std::to_string(atoi(p + 3) - 1);
    return name;
}

void correct_serial_settings(const char *who, uint8_t &byte_size, uint8_t &parity,
                             uint8_t &stop_bits)
{
    if (byte_size < 5 || byte_size > 8) {
        byte_size = 8;
        con_printf("!! %s  byte size corrected: %u\n\n", who, 8u);
    }
    if (parity > 4) {
        parity = 0;
        con_printf("!! %s  parity value corrected: %u\n\n", who, 0u);
    }
    if (stop_bits > 2) {
        stop_bits = 0;
        con_printf("!! %s  number of stop bits corrected: %u\n\n", who, 0u);
    }
}

speed_t standard_speed(uint32_t baud_rate)
{
    static const struct {
        uint32_t rate;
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
    for (const auto &r : rates)
        if (r.rate == baud_rate)
            return r.speed;
    return 0;
}

termios make_termios(termios t, uint32_t baud_rate, uint8_t byte_size, uint8_t parity,
                     uint8_t stop_bits)
{
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= sizes[byte_size - 5];
    if (parity != 0)
        t.c_cflag |= PARENB;
    if (parity == 1 || parity == 3)
        t.c_cflag |= PARODD;
    if (parity >= 3)
        t.c_cflag |= CMSPAR; // mark (with PARODD) or space
    if (stop_bits != 0)
        t.c_cflag |= CSTOPB; // Linux has no 1.5: with 5 data bits CSTOPB gives it
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (speed_t speed = standard_speed(baud_rate))
        cfsetspeed(&t, speed);
    return t;
}

namespace {

// Applies the settings; every failure is ignored (a non-tty stays as is).
void configure_port(int fd, uint32_t baud_rate, uint8_t byte_size, uint8_t parity,
                    uint8_t stop_bits)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return;
    t = make_termios(t, baud_rate, byte_size, parity, stop_bits);
    tcsetattr(fd, TCSANOW, &t);
    if (!standard_speed(baud_rate))
        set_custom_baud(fd, baud_rate);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
    tcflush(fd, TCIOFLUSH);
    ioctl(fd, TIOCCBRK);
    usleep(20 * 1000);
}

} // namespace

int k_com_open(k_file_t &endpoint, const char *name, uint32_t baud_rate, uint8_t byte_size,
               uint8_t parity, uint8_t stop_bits, bool cb_test)
{
    correct_serial_settings("k_com_open()", byte_size, parity, stop_bits);
    std::string device = com_device_name(name);
    if (int error = endpoint.open(device.c_str(), !cb_test))
        return error;
    if (!is_stdio_name(device.c_str())) // never turn the user's terminal raw
        configure_port(endpoint.read_fd(), baud_rate, byte_size, parity, stop_bits);
    return 0;
}
