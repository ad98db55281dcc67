// The serial endpoint's file layer: a read handle and a write handle (one
// except for stdio) with "overlapped" reads and writes that wait in the
// platform's poll and that other threads can cancel through two cancel
// events. Every call returns 0 or a negative errno; last_error and
// write_error keep the errno of the last failure.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os/file.h"
#include "serial/lock_file.h"

// "-", "con" and "CON" name the stdio endpoint.
bool is_stdio_name(const char *name);

struct k_file_t {
    k_file_t() = default;
    ~k_file_t();
    k_file_t(const k_file_t &) = delete;
    k_file_t &operator=(const k_file_t &) = delete;

    // Opens a device or file by name ("-", "con" and "CON" select stdin and
    // stdout; messages then move to stderr). The open never waits (a tty
    // without carrier would block it for good); overlapped keeps the fds
    // non-blocking, otherwise they become blocking after the open. Returns
    // 0, -EALREADY when already open, or the -errno of a failed open
    // (reported under "open(%s)") or of init_async. Main thread, at set-up.
    int open(const char *name, bool overlapped);

    // Makes the two cancel events, reporting a failure under
    // "async_r/w.hEvent = CreateEvent()". Returns 0 or -errno. Main thread.
    int init_async();

    // Takes a handle that the caller opened (a pipe socket); overlapped
    // makes the cancel events too. Returns 0, or the -errno of init_async (the
    // fd is then not taken). Main thread.
    int adopt(os::file_handle fd, bool overlapped);

    // Reads up to size bytes. Returns 0 with count set (data), -ECANCELED
    // when another thread cancelled the read (nothing printed, still open),
    // or another -errno: the endpoint stopped, quietly when the bridge was
    // already stopping, else reported (under "h_pipe.read()", or
    // "h_pipe.async_wait_r()" when the read had waited) with the bridge
    // stopped and the endpoint closed. Reader thread (set-up thread in test
    // mode).
    int read(void *buffer, size_t size, size_t &count);

    // The same without reporting or closing anything: 0 with count set, or
    // -errno (-EINTR when the endpoint was closed or interrupted, -EPIPE for
    // an end of file). *waited tells whether it waited for the fd.
    int read_raw(void *buffer, size_t size, size_t &count, bool *waited = nullptr);

    // Writes all of data; one write is in flight at a time, the others wait
    // for it. Returns 0, or -errno: -ECANCELED when a session cancelled it;
    // quietly when the bridge was already stopping, else (but for a cancel)
    // reported under "h_pipe.write()" or "h_pipe.async_wait_w()" with the
    // bridge stopped and the endpoint closed. Session threads.
    int write(const void *data, size_t size);

    // Wakes a pending read or write, which then ends as cancelled. Any
    // thread.
    void cancel_read();
    void cancel_write();

    // Marks the endpoint closed and wakes every pending operation; the
    // handles stay open until release, so no thread ever uses a reused
    // number. Returns 0, or -1 when already closed. Any thread.
    int close();
    // Wakes every pending and later operation for good (stop requests).
    void interrupt();
    // Closes the handles, gives stdio its flags back and removes the device's
    // lock file. Main thread, when no other thread uses the endpoint.
    void release();

    // The failure close: stops the bridge and closes the endpoint.
    void failure_close();

    // Whether the far side has gone: a tty hung up (a USB adapter pulled
    // out, a pseudo-terminal's other side closed), a pipe's peer or stdin's
    // writer closed. It does not wait and takes no byte. Reader thread.
    bool hung_up() const;

    bool is_open() const { return cb_open.load(); }
    os::file_handle read_fd() const { return fd_r; }
    // Whether the endpoint is stdin and stdout (the user's terminal, maybe).
    bool is_stdio() const { return cb_stdio; }

    std::atomic<bool> cb_open{false};
    bool cb_async = false;
    std::atomic<uint32_t> last_error{0}; // errno of the last open, connect or read
    uint32_t write_error = 0;             // errno of the last write; under write_lock
    uucp_lock lock_file; // the serial device's; main thread (set-up, teardown)

protected:
    os::file_handle fd_r = os::k_no_file, fd_w = os::k_no_file;
    // The cancel events: made by init_async (main thread) while a stop may
    // already signal them from another thread; they live as long as the object.
    std::atomic<os::file_handle> ev_cancel_r{os::k_no_file}, ev_cancel_w{os::k_no_file};
    std::atomic<bool> cb_interrupted{false};
    std::atomic<bool> cb_cancel_r{false}; // a cancel of the read is pending
    std::atomic<bool> cb_cancel_w{false}; // a cancel of a write is pending

    // Waits until fd is ready for reading (for_write false) or writing, or
    // cancel_fd fires: 0 when ready, -ECANCELED when cancelled, -EINTR when
    // closed or interrupted, or the -errno of the wait.
    int wait_ready(os::file_handle fd, bool for_write, os::file_handle cancel_fd);

private:
    bool cb_stdio = false;
    int saved_flags_r = -1, saved_flags_w = -1; // stdio's modes, given back at release
    std::mutex write_lock;

    int open_stdio();
    void set_nonblocking(bool on);
    int write_all(const uint8_t *data, size_t size, bool &waited);
    void read_more(uint8_t *buffer, size_t size, size_t &count);
    int stopped(int error, const char *context, bool report);
};
