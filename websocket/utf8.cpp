// The text/binary choice of outgoing messages: an RFC 3629 check of each
// message, with the state of a sequence that a message boundary cut open
// carried to the next message.
#include "websocket/utf8.h"

#include <cstring>

namespace {

constexpr uint32_t k_text = 1, k_binary = 2;

// What a byte at a sequence boundary starts: need continuation bytes (0 for
// ASCII, -1 for a byte that cannot start a sequence) and the range of the
// first of them, which rules out overlong forms, surrogates and code points
// above U+10FFFF.
struct lead_rule {
    int need;
    uint8_t lo, hi;
};

lead_rule lead_of(uint8_t b)
{
    if (b < 0x80)
        return {0, 0, 0};
    if (b < 0xC2) // a continuation byte, or the overlong leads 0xC0 and 0xC1
        return {-1, 0, 0};
    if (b < 0xE0)
        return {1, 0x80, 0xBF};
    if (b == 0xE0)
        return {2, 0xA0, 0xBF};
    if (b == 0xED)
        return {2, 0x80, 0x9F};
    if (b < 0xF0)
        return {2, 0x80, 0xBF};
    if (b == 0xF0)
        return {3, 0x90, 0xBF};
    if (b < 0xF4)
        return {3, 0x80, 0xBF};
    if (b == 0xF4)
        return {3, 0x80, 0x8F};
    return {-1, 0, 0};
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

uint32_t binary_for_good(ws_text_choice &ws)
{
    ws.opcode = k_binary;
    ws.utf8_pending = -1;
    return k_binary;
}

// The one-byte 0xFF and the two bytes 0x00 0xFF: sent as binary, ignored by
// the stream state.
bool is_marker(const uint8_t *p, uint64_t n)
{
    return (n == 1 && p[0] == 0xFF) || (n == 2 && p[0] == 0x00 && p[1] == 0xFF);
}

bool ascii_word(const uint8_t *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

// The continuation bytes at the start of a message that the stream owes.
// Returns how many were taken (stops at the end of the message), or -1 when
// the bytes cannot be explained by a cut.
int64_t take_owed(ws_text_choice &ws, const uint8_t *p, uint64_t n)
{
    uint64_t i = 0;
    if (ws.utf8_start) {
        // At the stream's start the owed bytes may be fewer: any byte that is
        // no continuation ends them.
        while (i < n && is_continuation(p[i]))
            i++;
        return i > static_cast<uint64_t>(ws.utf8_pending) ? -1 : static_cast<int64_t>(i);
    }
    lead_rule first = ws.utf8_lead ? lead_of(ws.utf8_lead) : lead_rule{1, 0x80, 0xBF};
    uint8_t lo = first.lo, hi = first.hi;
    for (; i < n && i < static_cast<uint64_t>(ws.utf8_pending); i++) {
        if (p[i] < lo || p[i] > hi)
            return -1;
        lo = 0x80;
        hi = 0xBF;
    }
    return static_cast<int64_t>(i);
}

} // namespace

uint32_t utf8_opcode(ws_text_choice &ws, const uint8_t *payload, uint64_t length)
{
    if (ws.opcode_forced == k_text || ws.opcode_forced == k_binary) {
        ws.opcode = ws.opcode_forced;
        return ws.opcode;
    }
    if (ws.opcode == k_binary)
        return k_binary;
    if (length == 0)
        return k_text; // nothing to check, nothing changes
    if (is_marker(payload, length))
        return k_binary;

    int64_t owed = ws.utf8_pending > 0 ? take_owed(ws, payload, length) : 0;
    if (owed < 0)
        return binary_for_good(ws);
    uint64_t i = static_cast<uint64_t>(owed);
    bool cut = i > 0;
    if (ws.utf8_pending > 0 && i == length &&
        (ws.utf8_start || i < static_cast<uint64_t>(ws.utf8_pending))) {
        // The whole message was owed bytes and the stream still owes more (or,
        // at its start, may still begin with more).
        ws.utf8_pending -= static_cast<int32_t>(i);
        ws.utf8_lead = 0;
        return k_binary;
    }
    ws.utf8_start = 0;
    ws.utf8_pending = 0;
    ws.utf8_lead = 0;

    while (i < length) {
        if (length - i >= 8 && ascii_word(payload + i)) {
            i += 8;
            continue;
        }
        lead_rule rule = lead_of(payload[i]);
        if (rule.need < 0)
            return binary_for_good(ws);
        uint64_t have = length - i - 1;
        if (have > static_cast<uint64_t>(rule.need))
            have = static_cast<uint64_t>(rule.need);
        uint8_t lo = rule.lo, hi = rule.hi;
        for (uint64_t j = 1; j <= have; j++) {
            if (payload[i + j] < lo || payload[i + j] > hi)
                return binary_for_good(ws);
            lo = 0x80;
            hi = 0xBF;
        }
        if (have < static_cast<uint64_t>(rule.need)) {
            // A valid sequence cut by the end of the message.
            ws.utf8_pending = static_cast<int32_t>(static_cast<uint64_t>(rule.need) - have);
            ws.utf8_lead = have == 0 ? payload[i] : 0;
            return k_binary;
        }
        i += 1 + have;
    }
    return cut ? k_binary : k_text;
}
