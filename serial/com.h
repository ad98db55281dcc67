// Opening and configuring a serial port: the names and settings the
// command line gives, applied through os/serial_port.
#pragma once
#include <cstdint>
#include <string>

#include "os/file.h"

// The device path for a port name: "COMn" and "\\.\COMn" (n from 1) name
// /dev/ttyS(n-1); any other name is a path used as given.
std::string com_device_name(const char *name);

// Corrects out-of-range frame settings, each with a message naming who
// corrected it: byte size outside 5..8 becomes 8, parity above 4 and stop
// bits above 2 become 0.
void correct_serial_settings(const char *who, uint8_t &byte_size, uint8_t &parity,
                             uint8_t &stop_bits);

// The settings a tty holds, as people write them: "115200 8N1", "9600
// 7E1.5", and "9600/250000 8N1" when the input rate differs from the
// output rate; empty when fd is no tty. Pure but for the reads of the
// settings.
std::string tty_settings(os::file_handle fd);
// The framing part of it from the command line's codes: "8N1", "7M1.5";
// a code out of range shows as '?'.
std::string framing_text(uint8_t data_bits, uint8_t parity, uint8_t stop_bits);

// Takes the device for this bridge alone: an advisory lock on the open
// file, as other serial programs take it, and exclusive use of a tty. Returns 0,
// or -EBUSY after a line naming the holder when another program has the
// device, or the -errno of the lock.
int lock_device(os::file_handle fd, const char *name);

struct k_file_t;

// Corrects the settings (with a message each), takes the device's UUCP lock
// file when it is a serial device (serial/lock_file.h), opens the port into
// endpoint and configures it; failures of the configuration calls are
// ignored, so a device that is no tty stays the endpoint. Returns 0, the
// -errno of the open (reported), or -EBUSY when another program holds the
// device (said in a line). Main thread, at set-up.
int k_com_open(k_file_t &endpoint, const char *name, uint32_t baud_rate, uint8_t byte_size,
               uint8_t parity, uint8_t stop_bits, bool cb_test);
