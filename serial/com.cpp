// The serial port: open, termios settings, DTR and RTS, flush.
#include "serial/com.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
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

void set_standard_speed(termios &t, speed_t speed)
{
    t.c_cflag &= ~CIBAUD;
    cfsetspeed(&t, speed);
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
        set_standard_speed(t, speed);
    return t;
}

int set_port(int fd, uint32_t baud_rate, uint8_t byte_size, uint8_t parity, uint8_t stop_bits)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return -errno;
    t = make_termios(t, baud_rate, byte_size, parity, stop_bits);
    int error = tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -errno;
    if (!standard_speed(baud_rate))
        if (int e = set_custom_baud(fd, baud_rate))
            error = error ? error : -e;
    return error;
}

namespace {

// Applies the settings; every failure is ignored (a non-tty stays as is).
void configure_port(int fd, uint32_t baud_rate, uint8_t byte_size, uint8_t parity,
                    uint8_t stop_bits)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return;
    set_port(fd, baud_rate, byte_size, parity, stop_bits);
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
    if (is_stdio_name(device.c_str())) // never turn the user's terminal raw
        return endpoint.open(device.c_str(), !cb_test);
    // A serial device's lock file is taken before the open, which would
    // raise DTR on a device another program holds.
    struct stat st {};
    bool lockable = stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    if (lockable && endpoint.lock_file.take(device.c_str()) != 0) {
        endpoint.last_error = EBUSY;
        return -EBUSY;
    }
    if (int error = endpoint.open(device.c_str(), !cb_test)) {
        endpoint.lock_file.release();
        return error;
    }
    int fd = endpoint.read_fd();
    if (!isatty(fd))
        endpoint.lock_file.release(); // a device that is no serial line (/dev/null)
    if (int error = lock_device(fd, device.c_str())) {
        endpoint.close();
        endpoint.release();
        endpoint.last_error = uint32_t(-error);
        return error;
    }
    configure_port(fd, baud_rate, byte_size, parity, stop_bits);
    return 0;
}

std::string framing_of(tcflag_t cflag)
{
    static const char sizes[] = {'5', '6', '7', '8'};
    char bits = sizes[(cflag & CSIZE) == CS5 ? 0 : (cflag & CSIZE) == CS6 ? 1 : (cflag & CSIZE) == CS7 ? 2 : 3];
    char parity = 'N';
    if (cflag & PARENB) {
        bool odd = cflag & PARODD;
        parity = (cflag & CMSPAR) ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
    }
    // Two stop bits with five data bits are one and a half on the line.
    const char *stop = !(cflag & CSTOPB) ? "1" : (cflag & CSIZE) == CS5 ? "1.5" : "2";
    return std::string(1, bits) + parity + stop;
}

std::string tty_settings(int fd)
{
    termios t{};
    uint32_t out = 0, in = 0;
    if (tcgetattr(fd, &t) != 0 || read_speeds(fd, &out, &in) != 0)
        return {};
    std::string rate = std::to_string(out);
    if (in != out)
        rate += "/" + std::to_string(in);
    return rate + " " + framing_of(t.c_cflag);
}

namespace {

// The process that holds a lock on the file with inode ino, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF"); 0 when
// none is found.
long lock_holder(ino_t ino)
{
    FILE *f = fopen("/proc/locks", "r");
    if (!f)
        return 0;
    char line[256];
    long pid = 0;
    while (!pid && fgets(line, sizeof line, f)) {
        long who = 0;
        unsigned long long inode = 0;
        char kind[16], mode[16], access[16];
        unsigned major = 0, minor = 0;
        if (sscanf(line, "%*s %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &who, &major,
                   &minor, &inode) == 7 &&
            inode == ino)
            pid = who;
    }
    fclose(f);
    return pid;
}

} // namespace

std::string process_name(long pid)
{
    char path[64], name[64] = {};
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = fopen(path, "r");
    if (f) {
        if (fgets(name, sizeof name, f))
            name[strcspn(name, "\n")] = 0;
        fclose(f);
    }
    return name[0] ? name : "?";
}

int lock_device(int fd, const char *name)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error != EWOULDBLOCK) {
            char context[512];
            snprintf(context, sizeof context, "flock(%s)", name);
            report_error(uint32_t(error), context);
            return -error;
        }
        struct stat st {};
        long pid = fstat(fd, &st) == 0 ? lock_holder(st.st_ino) : 0;
        if (pid)
            con_printf("!! open(%s)  the device is in use: another program holds its lock "
                       "(pid %ld, %s)\n",
                       name, pid, process_name(pid).c_str());
        else
            con_printf("!! open(%s)  the device is in use: another program holds its lock\n",
                       name);
        return -EBUSY;
    }
    // Other openers are refused by the tty itself (root excepted); a file
    // that is no tty keeps the advisory lock alone.
    ioctl(fd, TIOCEXCL);
    return 0;
}
