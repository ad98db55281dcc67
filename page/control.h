// The control messages between the console page and the bridge, carried
// on the page's own WebSocket (the console protocol) beside the serial
// data: small JSON objects, one per text message, while the data goes in
// binary messages. The page asks with
//   {"type":"status"}
//   {"type":"line","baud":9600,"framing":"7E1","dtr":true,"rts":false,"break":250}
// (a "line" message names any of its fields, at least one); the bridge
// answers with
//   {"type":"status","tty":true,"settings":"9600 7E1","baud":9600,
//    "framing":"7E1","settable":true}
//   {"type":"error","error":"why the message was refused or not applied"}
// Pure functions over bytes: the session receives and sends them.
#pragma once
#include <cstdint>

// The most bytes of one control message; a longer one is refused whole.
constexpr uint64_t k_control_max = 256;
// The limits a "line" message is held to.
constexpr uint32_t k_control_baud_min = 50;
constexpr uint32_t k_control_baud_max = 16000000;
constexpr uint32_t k_control_break_max_ms = 5000;

// A change of the serial line; every field left unset keeps that setting.
// The codes of parity and stop bits are the command line's (-y, -S).
struct line_settings {
    uint32_t baud = 0;      // bits per second; 0: as it is
    uint8_t data_bits = 0;  // 5 to 8; 0: as it is
    int8_t parity = -1;     // 0 none, 1 odd, 2 even, 3 mark, 4 space; -1: as it is
    int8_t stop_bits = -1;  // 0 one, 1 one and a half, 2 two; -1: as it is
    int8_t dtr = -1;        // 1 raised, 0 dropped; -1: as it is
    int8_t rts = -1;        // the same for RTS
    uint32_t break_ms = 0;  // a break of this many milliseconds; 0: none

    // Whether nothing is to change.
    bool empty() const;
};

enum class control_kind : uint8_t {
    refused, // why says why
    status,  // the page asks for the status
    line,    // the page asks for the change in line
};

struct control_request {
    control_kind kind = control_kind::refused;
    line_settings line;
    // For refused: a fixed text (never any of the message's own bytes).
    const char *why = nullptr;
};

// Reads one whole control message of n bytes: a JSON object whose values
// are strings of printable ASCII without escapes, whole numbers or true
// and false, no name twice, holding "type" and the fields of that type
// only, each within its limits. Anything else is refused with a reason.
control_request read_control(const uint8_t *text, uint64_t n);

// Gathers one control message from the pieces of a text message as they
// arrive; bytes past k_control_max are counted, not kept. The session's
// worker owns it.
struct control_reader {
    uint8_t text[k_control_max] = {};
    uint64_t size = 0; // bytes of the message so far, kept or not

    void add(const uint8_t *piece, uint64_t n);
    // The message is whole: what it asks (refused when it was too long).
    // The reader is then empty for the next one.
    control_request finish();
};

// The modem lines the bridge drives, as they stand.
struct modem_outputs {
    bool dtr = true;
    bool rts = true;
};

// The status message for the settings a device holds as the bridge
// writes them ("115200 8N1", empty when the endpoint is no tty), whether
// the page may change them, and DTR and RTS. Returns its length in out, or
// 0 when it does not fit size bytes.
uint64_t write_status(char *out, uint64_t size, const char *settings, bool settable,
                      modem_outputs lines = {});

// The error message with a fixed reason; its length, or 0 when it does not
// fit. Characters of the reason that JSON would have to escape are left
// out.
uint64_t write_error(char *out, uint64_t size, const char *why);

// The settings a change asks for, as people write them ("9600 7E1.5
// dtr=0 rts=1 break=250ms", only what it changes), into out; its length.
uint64_t describe_line(char *out, uint64_t size, const line_settings &line);
