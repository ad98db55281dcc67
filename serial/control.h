// The serial line under remote control: its rate and framing, its flow
// control, break, the DTR and RTS lines, the modem lines, its buffers and
// its error counts. Settings go through the calls the command line uses
// (os/serial_port), and every call answers with what the
// device holds afterwards. A device that cannot hold a setting (a
// pseudo-terminal has no modem lines and keeps 8 data bits and no parity;
// a pipe or stdio has no line at all) keeps the asked value as a record,
// said so in the answer. Knows nothing of sessions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os/file.h"

// The value of an 8-bit setting that asks for the value in force.
constexpr uint8_t k_line_ask = 0xFF;

// Flow control in one direction.
enum : uint8_t { k_flow_none = 0, k_flow_xon_xoff = 1, k_flow_hardware = 2 };

// The modem lines the device reports (line_modem).
enum : unsigned { k_line_cts = 1, k_line_dsr = 2, k_line_ri = 4, k_line_cd = 8 };

// What a call left in force.
struct line_answer {
    uint32_t value = 0; // in force after the call (an asked value when kept)
    int error = 0;      // the -errno of a call the device refused, else 0
    bool kept = false;  // the device has no such setting: value is the record
    // For a rate: the input rate, which is value unless the device holds
    // another one for its input.
    uint32_t input = 0;
};

// The framing in the command line's codes: 5 to 8 data bits, parity 0 none,
// 1 odd, 2 even, 3 mark, 4 space, stop bits 0 one, 1 one and a half, 2 two.
struct line_framing {
    uint8_t data_bits = 8, parity = 0, stop_bits = 0;
    bool operator==(const line_framing &) const = default;
};

// Every setting of the line at one moment, as the calls below answer them.
struct line_state {
    uint32_t baud = 0; // the output rate; the input runs at the same
    line_framing frame;
    uint8_t out_flow = k_flow_none, in_flow = k_flow_none;
    uint8_t brk = 0, dtr = 1, rts = 1;
    bool operator==(const line_state &) const = default;
};

// The rate and framing as people write them: "115200 8N1", "9600 7E1.5".
void line_state_text(const line_state &s, char *out, size_t size);

// The line's error counts since the driver started counting.
struct line_counts {
    uint32_t brk = 0, frame = 0, parity = 0, overrun = 0;
};

// What the line watcher saw change on the serial line between two polls.
struct line_change {
    unsigned lines_before = 0, lines_now = 0; // k_line_... bits
    line_counts counts_before, counts_now;
};

class k_line_t {
public:
    // Learns what the endpoint fd holds: line settings when settable (a tty
    // that is not the user's terminal on stdio), modem lines and error
    // counts when it answers for them. The record starts
    // from the command line's settings (codes as -y and -S take them) with
    // DTR and RTS on, as the port was opened. Main thread, at set-up.
    void attach(os::file_handle fd, bool settable, uint32_t baud, uint8_t data_bits, uint8_t parity,
                uint8_t stop_bits);

    bool has_termios() const { return cb_termios; }
    bool has_modem_lines() const { return cb_modem_lines; }
    bool has_error_counts() const { return cb_counts; }

    // The settings: a value to set, or the ask value (0 for the rate,
    // k_line_ask for the others) for the value in force. Parity and stop
    // bits in the command line's codes. Any thread.
    line_answer baud(uint32_t asked);
    line_answer data_bits(uint8_t asked);
    line_answer parity(uint8_t asked);
    line_answer stop_bits(uint8_t asked);
    // Flow control (k_flow_...) of what goes to the device (outbound: XON
    // and XOFF from the device are obeyed) and of what comes from it
    // (inbound: XOFF is sent when the bridge falls behind). Linux has one
    // switch for hardware flow control both ways, so setting either sets it.
    line_answer outbound_flow(uint8_t asked);
    line_answer inbound_flow(uint8_t asked);
    // Break, DTR and RTS: 1 on, 0 off, or k_line_ask.
    line_answer set_break(uint8_t asked);
    line_answer dtr(uint8_t asked);
    line_answer rts(uint8_t asked);

    // Sends a break of the driver's length (a quarter to half a second);
    // the caller waits for it. 0 or -errno.
    int send_break();
    // Discards what waits in the device's receive and/or transmit buffers.
    // 0 or -errno (-ENOTTY when the endpoint has none).
    int purge(bool receive, bool transmit);
    // The modem lines (k_line_... bits) into *lines: 0, or -errno
    // (-ENOTTY when the device has none).
    int modem(unsigned *lines);
    // The error counts: 0, or -errno when the driver keeps none.
    int counts(line_counts *out);
    // Whether the device's transmit buffer is empty and whether bytes wait
    // in its receive buffer. 0 or -errno.
    int queues(bool *sent_all, bool *data_waiting);

    // Every setting in force (what the calls above answer when asked).
    // Any thread.
    line_state state();
    // Puts the line back to the settings it was attached with (the command
    // line's): its rate and framing, no flow control, no break, DTR and RTS
    // on. 0, or the -errno of the first call the device refused. Any
    // thread.
    int restore();

private:
    std::mutex m;         // one request at a time on the device and the record
    os::file_handle fd = os::k_no_file; // written at attach, before any caller
    bool cb_termios = false, cb_modem_lines = false, cb_counts = false;
    line_state origin;    // the command line's settings; written at attach
    // The record: what a device without the setting answers. Under m.
    uint32_t r_baud = 0;
    line_framing r_frame;
    uint8_t r_out_flow = k_flow_none, r_in_flow = k_flow_none;
    uint8_t r_break = 0, r_dtr = 1, r_rts = 1;

    line_answer frame(uint8_t line_framing::*field, uint8_t asked);
    line_answer flow(uint8_t asked, bool inbound);
    line_answer signal(unsigned line, uint8_t asked, uint8_t &record);
    line_answer baud_locked(uint32_t asked);
    line_answer frame_locked(uint8_t line_framing::*field, uint8_t asked);
    line_answer flow_locked(uint8_t asked, bool inbound);
    line_answer signal_locked(unsigned line, uint8_t asked, uint8_t &record);
    int restore_device();
};

// The line of the one serial endpoint (h_pipe's), attached at set-up.
extern k_line_t h_line;
