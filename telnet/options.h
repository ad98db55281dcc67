// Telnet option negotiation on the server's side, after RFC 1143's rules,
// which never answer an answer, so two parties cannot loop: BINARY,
// SUPPRESS-GO-AHEAD and COM-PORT-OPTION are agreed to both ways, every
// other option is refused (DONT to a WILL, WONT to a DO). Pure.
#pragma once
#include <cstddef>
#include <cstdint>

// Where one side of one option stands.
enum class tn_side : uint8_t { no, yes, want_yes };

struct tn_options {
    // [0] BINARY, [1] SUPPRESS-GO-AHEAD, [2] COM-PORT-OPTION.
    tn_side us[3] = {tn_side::no, tn_side::no, tn_side::no};  // we WILL
    tn_side him[3] = {tn_side::no, tn_side::no, tn_side::no}; // the client WILL
};

// The server's opening: WILL and DO BINARY and SUPPRESS-GO-AHEAD, and DO
// COM-PORT-OPTION, each marked asked for. Writes them to out (room for
// k_tn_opening_size bytes); returns how many.
constexpr size_t k_tn_opening_size = 5 * 3;
size_t tn_open(tn_options &o, uint8_t *out);

// The answer to a negotiation the client sent: the verb to send back for
// the same option, 0 for none.
uint8_t tn_negotiate(tn_options &o, uint8_t verb, uint8_t option);

// Whether COM-PORT-OPTION is agreed (either side said yes).
bool tn_com_port(const tn_options &o);
