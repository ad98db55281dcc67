// Telnet encoding: escaping at every room size (never a pair cut, nothing
// lost), the plain prefix, and COM-PORT-OPTION messages against vectors
// written out by hand from RFC 2217's layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telnet/encode.h"
#include "telnet/protocol.h"

namespace {

using namespace std::string_literals;

std::string as_string(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Escapes all of in, out of pieces of at most room bytes each.
std::string escape_in_pieces(const std::string &in, size_t room)
{
    std::string out;
    std::vector<uint8_t> buffer(room);
    size_t at = 0;
    while (at < in.size()) {
        size_t used = 0;
        size_t n = tn_escape(bytes(in) + at, in.size() - at, buffer.data(), room, &used);
        EXPECT_GT(used, 0u) << "no progress at " << at << " with room " << room;
        if (used == 0)
            break;
        std::string piece = as_string(buffer.data(), n);
        // A piece never ends inside a doubled IAC: its 0xFF bytes pair up.
        size_t run = 0;
        for (char ch : piece) {
            if (uint8_t(ch) == 0xFF) {
                ++run;
                continue;
            }
            EXPECT_EQ(run % 2, 0u) << "an odd run of 0xFF inside a piece";
            run = 0;
        }
        EXPECT_EQ(run % 2, 0u) << "a pair cut at the end of a piece";
        out += piece;
        at += used;
    }
    return out;
}

std::string doubled(const std::string &in)
{
    std::string out;
    for (char ch : in) {
        out += ch;
        if (uint8_t(ch) == 0xFF)
            out += ch;
    }
    return out;
}

TEST(Escape, EveryRoomSizeGivesTheSameStream)
{
    std::string in = "ab\xff" "c\xff\xff" "d"s;
    for (int i = 0; i < 256; ++i)
        in += char(i);
    in += "\xff"s;
    std::string want = doubled(in);
    for (size_t room = 2; room <= want.size() + 1; ++room)
        ASSERT_EQ(escape_in_pieces(in, room), want) << "room " << room;
}

TEST(Escape, CasesOfOnePiece)
{
    struct row {
        std::string in;
        size_t room;
        std::string out;
        size_t used;
    } rows[] = {
        {"plain", 16, "plain", 5},
        {"plain", 3, "pla", 3},
        {"\xff"s, 2, "\xff\xff"s, 1},
        {"a\xff"s, 2, "a", 1},          // the pair does not fit behind "a"
        {"a\xff" "b"s, 3, "a\xff\xff"s, 2},
        {"\xff\xff"s, 3, "\xff\xff"s, 1}, // the second pair needs two more
        {"", 4, "", 0},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> out(r.room);
        size_t used = 99;
        size_t n = tn_escape(bytes(r.in), r.in.size(), out.data(), r.room, &used);
        EXPECT_EQ(as_string(out.data(), n), r.out) << r.in.size() << " in " << r.room;
        EXPECT_EQ(used, r.used);
    }
}

TEST(Escape, PlainPrefix)
{
    EXPECT_EQ(tn_plain_prefix(bytes("abc"), 3), 3u);
    EXPECT_EQ(tn_plain_prefix(bytes("ab\xff" "c"s), 4), 2u);
    EXPECT_EQ(tn_plain_prefix(bytes("\xff"s), 1), 0u);
    EXPECT_EQ(tn_plain_prefix(bytes(""), 0), 0u);
}

TEST(ComPortMessage, KnownVectors)
{
    uint8_t out[k_cpo_message_max];
    // SET-BAUDRATE's answer, 9600 = 0x2580.
    size_t n = cpo_message_baud(out, k_cpo_set_baudrate + k_cpo_answer, 9600);
    EXPECT_EQ(as_string(out, n), "\xff\xfa\x2c\x65\x00\x00\x25\x80\xff\xf0"s);

    // 255 baud: the value's 0xFF is doubled inside the subnegotiation.
    n = cpo_message_baud(out, k_cpo_set_baudrate + k_cpo_answer, 255);
    EXPECT_EQ(as_string(out, n), "\xff\xfa\x2c\x65\x00\x00\x00\xff\xff\xff\xf0"s);

    // SET-CONTROL's answer DTR ON, and NOTIFY-MODEMSTATE with every bit.
    n = cpo_message_byte(out, k_cpo_set_control + k_cpo_answer, k_cpo_dtr_on);
    EXPECT_EQ(as_string(out, n), "\xff\xfa\x2c\x69\x08\xff\xf0"s);
    n = cpo_message_byte(out, k_cpo_notify_modemstate + k_cpo_answer, 0xFF);
    EXPECT_EQ(as_string(out, n), "\xff\xfa\x2c\x6b\xff\xff\xff\xf0"s);

    // A signature, and one longer than the room: cut at its bound.
    std::string text = "serbridge 0.1.0";
    n = cpo_message(out, k_cpo_signature + k_cpo_answer, bytes(text), text.size());
    EXPECT_EQ(as_string(out, n), "\xff\xfa\x2c\x64"s + text + "\xff\xf0"s);
    std::string all_iac(200, '\xff');
    n = cpo_message(out, k_cpo_signature + k_cpo_answer, bytes(all_iac), all_iac.size());
    EXPECT_EQ(n, k_cpo_message_max);
    EXPECT_EQ(as_string(out + 4, n - 6), std::string(2 * k_cpo_value_max, '\xff'));
}

} // namespace
