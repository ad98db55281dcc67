// Opening and configuring a serial port through termios.
#pragma once
#include <cstdint>
#include <string>
#include <termios.h>

// The device path for a port name: "COMn" and "\\.\COMn" (n from 1) name
// /dev/ttyS(n-1); any other name is a path used as given.
std::string com_device_name(const char *name);

// Corrects out-of-range frame settings, each with a message naming who
// corrected it: byte size outside 5..8 becomes 8, parity above 4 and stop
// bits above 2 become 0.
void correct_serial_settings(const char *who, uint8_t &byte_size, uint8_t &parity,
                             uint8_t &stop_bits);

// The termios speed constant of a standard rate; 0 when the rate is not one.
speed_t standard_speed(uint32_t baud_rate);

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
termios make_termios(termios t, uint32_t baud_rate, uint8_t byte_size, uint8_t parity,
                     uint8_t stop_bits);

// Sets a rate that has no termios constant (BOTHER), both directions.
// Returns 0 or an errno.
int set_custom_baud(int fd, uint32_t baud_rate);
// The rates a tty runs at, any rate, output and input (termios2): 0, or
// -errno when fd is no tty.
int read_speeds(int fd, uint32_t *out, uint32_t *in);

// Sets a tty as the command line does: raw and 8-bit clean with the rate
// (standard or not, both directions) and the framing given (codes as -y
// and -S take them), no flow control. Modem lines, break and buffers are
// left alone. Returns 0 or the -errno of the first call that failed.
int set_port(int fd, uint32_t baud_rate, uint8_t byte_size, uint8_t parity, uint8_t stop_bits);

// The settings a tty holds, as people write them: "115200 8N1", "9600
// 7E1.5", and "9600/250000 8N1" when the input rate differs from the
// output rate; empty when fd is no tty. Pure but for tcgetattr and
// read_speeds.
std::string tty_settings(int fd);
// The framing part of it from the control flags: "8N1".
std::string framing_of(tcflag_t cflag);

// The name of a process, from /proc/PID/comm; "?" when it cannot be read.
std::string process_name(long pid);

// Takes the device for this bridge alone: an advisory lock on the open
// file, as other serial programs take it, and TIOCEXCL on a tty. Returns 0,
// or -EBUSY after a line naming the holder when another program has the
// device, or the -errno of the lock.
int lock_device(int fd, const char *name);

struct k_file_t;

// Corrects the settings (with a message each), takes the device's UUCP lock
// file when it is a serial device (serial/lock_file.h), opens the port into
// endpoint and configures it; failures of the configuration calls are
// ignored, so a device that is no tty stays the endpoint. Returns 0, the
// -errno of the open (reported), or -EBUSY when another program holds the
// device (said in a line). Main thread, at set-up.
int k_com_open(k_file_t &endpoint, const char *name, uint32_t baud_rate, uint8_t byte_size,
               uint8_t parity, uint8_t stop_bits, bool cb_test);
