// The serial port: open, line settings, DTR and RTS, flush.
#include "serial/com.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/console.h"
#include "os/path.h"
#include "os/process.h"
#include "os/serial_port.h"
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

namespace {

// Applies the settings; every failure is ignored (a non-tty stays as is).
void configure_port(os::file_handle fd, uint32_t baud_rate, uint8_t byte_size,
                    uint8_t parity, uint8_t stop_bits)
{
    if (!os::is_terminal(fd))
        return;
    os::port_configure(fd, baud_rate, byte_size, parity, stop_bits);
    os::port_set_lines(fd, os::k_port_dtr | os::k_port_rts, true);
    os::port_purge(fd, true, true);
    os::port_set_break(fd, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    os::path_kind kind;
    bool lockable = os::kind_of(device.c_str(), true, &kind) == 0 &&
                    kind == os::path_kind::character_device;
    if (lockable && endpoint.lock_file.take(device.c_str()) != 0) {
        endpoint.last_error = EBUSY;
        return -EBUSY;
    }
    if (int error = endpoint.open(device.c_str(), !cb_test)) {
        endpoint.lock_file.release();
        return error;
    }
    os::file_handle fd = endpoint.read_fd();
    if (!os::is_terminal(fd))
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

std::string framing_text(uint8_t data_bits, uint8_t parity, uint8_t stop_bits)
{
    static const char parities[] = "NOEMS";
    static const char *const stops[] = {"1", "1.5", "2"};
    char text[16];
    snprintf(text, sizeof text, "%u%c%s", unsigned(data_bits),
             parity < 5 ? parities[parity] : '?', stop_bits < 3 ? stops[stop_bits] : "?");
    return text;
}

std::string tty_settings(os::file_handle fd)
{
    uint32_t out = 0, in = 0;
    uint8_t data_bits = 8, parity = 0, stop_bits = 0;
    if (os::port_framing(fd, &data_bits, &parity, &stop_bits) != 0 ||
        os::port_rates(fd, &out, &in) != 0)
        return {};
    std::string text = std::to_string(out);
    if (in != out) {
        text += '/';
        text += std::to_string(in);
    }
    text += ' ';
    text += framing_text(data_bits, parity, stop_bits);
    return text;
}

int lock_device(os::file_handle fd, const char *name)
{
    if (int error = os::port_lock(fd)) {
        if (error != -EWOULDBLOCK) {
            char context[512];
            snprintf(context, sizeof context, "%s(%s)", os::k_port_lock_call, name);
            report_error(uint32_t(-error), context);
            return error;
        }
        long pid = os::port_lock_holder(fd);
        if (pid)
            con_printf("!! open(%s)  the device is in use: another program holds its lock "
                       "(pid %ld, %s)\n",
                       name, pid, os::process_name(pid).c_str());
        else
            con_printf("!! open(%s)  the device is in use: another program holds its lock\n",
                       name);
        return -EBUSY;
    }
    // Other openers are refused by the tty itself (root excepted); a file
    // that is no tty keeps the advisory lock alone.
    os::port_exclusive(fd, true);
    return 0;
}
