// Open files of the serial side: devices, stdio and the pipe's sockets,
// read and written through an opaque handle, with waits that another
// thread can cut short through a cancel event. Every call returns 0 (or a
// count) on success and a negative error code on failure.
#pragma once
#include <cstddef>
#include <cstdint>

namespace os {

// A descriptor on POSIX, a HANDLE on Windows.
using file_handle = std::intptr_t;
constexpr file_handle k_no_file = -1;

// The process's standard input and output. Any thread.
file_handle std_input();
file_handle std_output();

// Opens a device or file by name for reading and writing. The open never
// waits (a tty without carrier would block it for good) and never makes a
// tty the controlling terminal; the handle starts non-blocking. Returns 0
// with *out set, or a negative error code, which a report names with
// k_open_device_call. Main thread.
int open_device(const char *name, file_handle *out);
extern const char k_open_device_call[];

// Closes the handle. Any thread that owns it.
void close(file_handle h);

// Turns the handle's non-blocking mode on or off. Returns the mode it had
// before (a value >= 0 for restore_mode), or a negative error code.
int set_nonblocking(file_handle h, bool on);
// Gives the handle a mode that set_nonblocking returned. Main thread.
void restore_mode(file_handle h, int mode);

// Reads up to size bytes: the count (0 at the end of the file), or a
// negative error code (-EAGAIN: nothing waits on a non-blocking handle).
// Interrupted reads are retried. The thread that reads the handle.
std::ptrdiff_t read(file_handle h, void *buffer, std::size_t size);
// Writes up to size bytes: the count written, or a negative error code
// (-EAGAIN: no room on a non-blocking handle). Interrupted writes are
// retried. The thread that writes the handle.
std::ptrdiff_t write(file_handle h, const void *data, std::size_t size);

// A cancel event: set by any thread, it wakes wait_ready until drained.
// Returns 0 with *out set, or a negative error code. Main thread.
int event_open(file_handle *out);
// Sets the event; nothing happens for k_no_file. Any thread.
void event_signal(file_handle event);
// Clears the event. The thread that waits on it.
void event_drain(file_handle event);

// What wait_ready saw.
constexpr int k_ready = 0, k_cancelled = 1;

// Waits until h can be read (for_write false) or written, or cancel is
// set: k_ready (also for a hang-up or an error on h, which the next read or
// write reports), k_cancelled (the event is left set), or a negative error
// code (-EINTR: a signal came, wait again). The thread that reads or
// writes h.
int wait_ready(file_handle h, bool for_write, file_handle cancel);

// Whether the far side of h has gone (hung up, closed) or h is broken;
// does not wait and takes no byte. Any thread.
bool hung_up(file_handle h);

} // namespace os
