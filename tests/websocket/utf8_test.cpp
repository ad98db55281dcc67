// The text/binary choice of outgoing messages: message sequences with the
// frame type each one gets, valid text cut at every byte, and invalid bytes
// wherever the stream is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/utf8.h"

namespace {

using namespace std::string_literals;

constexpr uint32_t T = 1, B = 2;

struct sequence_case {
    const char *name;
    uint32_t forced;
    std::vector<std::string> messages;
    std::vector<uint32_t> opcodes; // one per message
    uint32_t session;              // opcode afterwards
};

uint32_t choose(ws_text_choice &ws, const std::string &m)
{
    return utf8_opcode(ws, reinterpret_cast<const uint8_t *>(m.data()), m.size());
}

const std::string emoji = "\xF0\x9F\x98\x80";               // U+1F600
const std::string arabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"; // "marhaba"
const std::string thai = "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5";
const std::string euro = "\xE2\x82\xAC";

const sequence_case sequences[] = {
    {"Ascii", 0, {"hello", "world"}, {T, T}, T},
    {"Emoji", 0, {"smile " + emoji}, {T}, T},
    {"Arabic", 0, {arabic}, {T}, T},
    {"Thai", 0, {thai, "ok"}, {T, T}, T},
    {"LargestCodePoint", 0, {"\xF4\x8F\xBF\xBF"}, {T}, T},
    {"LongAsciiAroundASequence", 0, {"abcdefghijkl\xC3\xA9mnopqrstuvwxyz0123"}, {T}, T},
    {"Empty", 0, {""}, {T}, T},
    {"SequenceCutAtTheEnd", 0, {"a\xE2\x82", "\xAC b", "c"}, {B, B, T}, T},
    {"EmojiCutTwice", 0, {"\xF0", "\x9F\x98", "\x80", "ok"}, {B, B, B, T}, T},
    {"OwedBytesThenText", 0, {"x\xE2", "\x82\xAC" "abc", "d"}, {B, B, T}, T},
    {"StreamStartsInsideASequence", 0, {"\x80\x80" "abc", "x"}, {B, T}, T},
    {"StreamStartsWithThreeCutBytes", 0, {"\x80", "\x80", "\x80", "a"}, {B, B, B, T}, T},
    {"FourLeadingContinuationsAreNoCut", 0, {"\x80", "\x80", "\x80", "\x80", "a"}, {B, B, B, B, B}, B},
    {"FourContinuationsInOneMessage", 0, {"\x80\x80\x80\x80", "a"}, {B, B}, B},
    {"C1IsInvalid", 0, {"\xC1\xBF", "a"}, {B, B}, B},
    {"C0Overlong", 0, {"\xC0\x80", "a"}, {B, B}, B},
    {"E0Overlong", 0, {"\xE0\x80\x80", "a"}, {B, B}, B},
    {"F0Overlong", 0, {"\xF0\x80\x80\x80", "a"}, {B, B}, B},
    {"Surrogate", 0, {"\xED\xA0\x80", "a"}, {B, B}, B},
    {"AboveU10FFFF", 0, {"\xF4\x90\x80\x80", "a"}, {B, B}, B},
    {"F5IsInvalid", 0, {"\xF5\x80\x80\x80", "a"}, {B, B}, B},
    {"FEAfterText", 0, {"text\xFE", "a"}, {B, B}, B},
    {"StrayContinuationAfterText", 0, {"\xC3\xA9", "\xA9"}, {T, B}, B},
    {"OwedByteMissing", 0, {"\xE2\x82", "a"}, {B, B}, B},
    {"SurrogateCutAfterItsLead", 0, {"a\xED", "\xA0\x80"}, {B, B}, B},
    {"OverlongCutAfterItsLead", 0, {"a\xE0", "\x80\x80", "b"}, {B, B, B}, B},
    {"SurrogateRangeAllowedAfterE1", 0, {"a\xE1", "\xA0\x80", "b"}, {B, B, T}, T},
    {"OneByteFF", 0, {"\xFF", "a"}, {B, T}, T},
    {"ZeroThenFF", 0, {"\0\xFF"s, "a"}, {B, T}, T},
    {"FFKeepsAnOpenSequence", 0, {"\xE2\x82", "\xFF", "\xAC", "a"}, {B, B, B, T}, T},
    {"BinaryStaysBinary", 0, {"\xFF\xFE", "a", "\xC3\xA9"}, {B, B, B}, B},
    {"ForcedText", 1, {"\xFF\xFE", "a"}, {T, T}, T},
    {"ForcedBinary", 2, {"hello", emoji}, {B, B}, B},
};

void PrintTo(const sequence_case &c, std::ostream *os) { *os << c.name; }

class Utf8Choice : public testing::TestWithParam<sequence_case> {};

TEST_P(Utf8Choice, MatchesTable)
{
    const sequence_case &tc = GetParam();
    ws_text_choice ws;
    ws.opcode_forced = tc.forced;
    ASSERT_EQ(tc.messages.size(), tc.opcodes.size());
    for (size_t i = 0; i < tc.messages.size(); i++)
        EXPECT_EQ(choose(ws, tc.messages[i]), tc.opcodes[i]) << "message " << i;
    EXPECT_EQ(ws.opcode, tc.session);
}

INSTANTIATE_TEST_SUITE_P(Utf8, Utf8Choice, testing::ValuesIn(sequences),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Utf8, ForcedModeWinsOverABinarySession)
{
    ws_text_choice ws;
    EXPECT_EQ(choose(ws, "\xFE"), B);
    ws.opcode_forced = 1;
    EXPECT_EQ(choose(ws, "a"), T);
    EXPECT_EQ(ws.opcode, T);
}

// Valid text cut in two at every byte: both halves go as text exactly when
// the cut falls between characters, and the session stays text.
TEST(Utf8, ValidTextCutAtEveryByte)
{
    const std::string text = "a" + emoji + arabic + "b" + thai + euro + "\xC3\xA9" + "\xF4\x8F\xBF\xBF";
    for (size_t at = 0; at <= text.size(); at++) {
        bool between = at == text.size() || (static_cast<uint8_t>(text[at]) & 0xC0) != 0x80;
        uint32_t expected = between ? T : B;
        ws_text_choice ws;
        EXPECT_EQ(choose(ws, "start"), T);
        EXPECT_EQ(choose(ws, text.substr(0, at)), at == 0 ? T : expected) << "cut at " << at;
        EXPECT_EQ(choose(ws, text.substr(at)), at == text.size() ? T : expected) << "cut at " << at;
        EXPECT_EQ(choose(ws, "z"), T) << "cut at " << at;
    }
}

// The same at the stream's start: the first message may begin anywhere in a
// character.
TEST(Utf8, StreamMayStartAtEveryByteOfACharacter)
{
    for (const std::string &c : {emoji, euro, "\xC3\xA9"s}) {
        for (size_t at = 1; at < c.size(); at++) {
            ws_text_choice ws;
            EXPECT_EQ(choose(ws, c.substr(at) + "abc"), B) << at;
            EXPECT_EQ(choose(ws, "abc"), T) << at;
        }
    }
}

// Invalid sequences cut at every byte: whichever half shows the fault, the
// session ends binary.
TEST(Utf8, InvalidBytesAtEveryCut)
{
    const std::string bad[] = {"\xED\xA0\x80", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
                               "\xC1\xBF", "\xE2\x82" "a", "\xC3\xA9\xA9"};
    for (const std::string &b : bad) {
        std::string text = "ok" + b + "ok";
        for (size_t at = 0; at <= text.size(); at++) {
            ws_text_choice ws;
            choose(ws, "start");
            choose(ws, text.substr(0, at));
            choose(ws, text.substr(at));
            EXPECT_EQ(ws.opcode, B) << "cut at " << at;
            EXPECT_EQ(choose(ws, "z"), B);
        }
    }
}

} // namespace
