// The serial endpoint's file layer: a read fd and a write fd (one fd except
// for stdio) with poll-based "overlapped" reads and writes that other threads
// can cancel through two eventfds.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// What a read or a finished write came to, as the reader and the receive
// path rely on it.
enum class io_outcome {
    data,        // read: bytes arrived; write: all bytes written
    cancelled,   // read: another thread cancelled it; nothing printed
    stop_quiet,  // failure while the bridge stops; nothing printed
    stop_failed, // failure reported; the bridge stops, the endpoint is closed
};

// "-", "con" and "CON" name the stdio endpoint.
bool is_stdio_name(const char *name);

struct k_file_t {
    k_file_t();
    ~k_file_t();
    k_file_t(const k_file_t &) = delete;
    k_file_t &operator=(const k_file_t &) = delete;

    // Opens a device or file by name ("-", "con" and "CON" select stdin and
    // stdout; messages then move to stderr). overlapped selects non-blocking
    // I/O. Returns 0, the errno of a failed open (reported under "open(%s)"),
    // or -1 when already open. Main thread, at set-up.
    int open(const char *name, bool overlapped);

    // Takes an fd that the caller opened (a pipe socket). Main thread.
    void adopt(int fd, bool overlapped);

    // Reads up to size bytes. On a stop_failed outcome the failure was
    // reported, the bridge is stopping and the endpoint is closed. Reader
    // thread (set-up thread in test mode).
    io_outcome read(void *buffer, size_t size, size_t &count);

    // Reads without reporting: 0 with count set, ECANCELED when cancelled,
    // EINTR when the endpoint was closed or interrupted, or the errno of the
    // failure (EPIPE for an end of file).
    int read_raw(void *buffer, size_t size, size_t &count);

    // Starts a write; one write is in flight at a time, so this takes the
    // write lock, which write_finish gives back. Every write_begin must be
    // followed by write_finish on the same thread. Session threads.
    void write_begin(const void *data, size_t size);
    // error, when given, receives the write's errno (0 when done).
    io_outcome write_finish(uint32_t *error = nullptr);

    // Wakes a pending read or write, which then ends as cancelled (an
    // ECANCELED failure for a write). Any thread.
    void cancel_read();
    void cancel_write();

    // Marks the endpoint closed and wakes every pending operation; the fds
    // stay allocated until release, so no thread ever uses a reused fd
    // number. Returns 0, or -1 when already closed. Any thread.
    int close();
    // Wakes every pending and later operation for good (stop requests).
    void interrupt();
    // Closes the fds. Main thread, when no other thread uses the endpoint.
    void release();

    // The failure close: stops the bridge and closes the endpoint.
    void failure_close();

    bool is_open() const { return cb_open.load(); }
    int read_fd() const { return fd_r; }

    std::atomic<bool> cb_open{false};
    bool cb_async = false;
    std::atomic<uint32_t> last_error{0}; // last open, connect or read error
    uint32_t write_error = 0;             // last write error; under write_lock

protected:
    int fd_r = -1, fd_w = -1;
    int ev_cancel_r = -1, ev_cancel_w = -1; // eventfds, live as long as the object
    std::atomic<bool> cb_interrupted{false};
    std::atomic<bool> cb_cancel_r{false}; // a cancel of the read is pending
    std::atomic<bool> cb_cancel_w{false}; // a cancel of a write is pending

    int wait_ready(int fd, short events, int cancel_fd);

private:
    bool cb_stdio = false;
    int saved_flags_r = -1, saved_flags_w = -1;
    std::mutex write_lock;
    const uint8_t *w_rest = nullptr; // pending part of the write in flight
    size_t w_left = 0;

    int open_stdio();
    void set_nonblocking();
    int write_pending();
    void read_more(uint8_t *buffer, size_t size, size_t &count);
    io_outcome write_failed(const char *context, bool report);
};
