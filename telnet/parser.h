// The Telnet parser of what a client sends: its data (with IAC IAC made
// one 0xFF) told apart from its commands, option negotiations and
// subnegotiations, whatever the pieces the bytes arrive in. Pure: a state
// record and bytes, no sockets; its memory is the record, whatever the
// input.
#pragma once
#include <cstddef>
#include <cstdint>

// The longest subnegotiation kept, option byte included: a COM-PORT-OPTION
// command with a value of up to 254 bytes (its longest, a signature text).
constexpr size_t k_tn_sub_max = 256;

// What in the input broke the protocol.
enum class tn_fault : uint8_t {
    none,
    stray_se,     // IAC SE without a subnegotiation
    sub_cut,      // a subnegotiation ended by a command other than IAC SE
    sub_too_long, // a subnegotiation outgrew k_tn_sub_max (said once; the
                  // rest of it is read on to its IAC SE and dropped)
};

// The parser's state between two calls, over any number of reads.
struct tn_parser {
    enum state_t : uint8_t {
        data,   // data bytes
        iac,    // an IAC was the last byte
        verb,   // WILL, WONT, DO or DONT: its option comes next
        sub,    // inside a subnegotiation
        sub_iac // an IAC inside a subnegotiation
    } state = data;
    uint8_t pending_verb = 0;
    bool overflow = false; // the subnegotiation outgrew sub_bytes
    uint16_t sub_size = 0;
    uint8_t sub_bytes[k_tn_sub_max];
};

// One step of parsing.
struct tn_step {
    enum what_t : uint8_t {
        data,           // size bytes of data at at
        negotiation,    // verb and option
        subnegotiation, // size bytes at sub: the option byte, then its payload
        command,        // code: a command other than the ones above (NOP, BRK, ...)
        fault,          // the input broke the protocol: why says how
        need_more,      // the input is used up; the rest of a command comes later
    } what = need_more;
    size_t used = 0; // input bytes this step consumed
    size_t size = 0;
    uint8_t *at = nullptr;
    const uint8_t *sub = nullptr;
    uint8_t verb = 0, option = 0, code = 0;
    tn_fault why = tn_fault::none;
};

// Parses the next step of the n bytes at in. A data step's bytes are
// compacted in place inside the bytes it used (the second byte of each
// IAC IAC dropped), so parsing never needs more room than its input; a run
// of data ends at a command, which the next call takes. Partial commands
// and subnegotiations are kept in p, so the caller keeps no bytes between
// calls: it goes on at in + used with n - used bytes until a step says
// need_more, then receives more. Any thread that owns p.
tn_step tn_parse(tn_parser &p, uint8_t *in, size_t n);
