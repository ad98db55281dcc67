// The console's control messages: a table of messages with what each asks
// or why it is refused, every one also gathered from pieces cut at every
// byte, the limit on a message's length, and the bridge's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "page/control.h"

namespace {

using namespace std::string_literals;

struct message_case {
    const char *name;
    std::string text;
    control_kind kind;
    line_settings line; // for line
    const char *why;    // the start of the reason, for refused
};

line_settings with(uint32_t baud, uint8_t data, int8_t parity, int8_t stop, int8_t dtr = -1,
                   int8_t rts = -1, uint32_t break_ms = 0)
{
    line_settings l;
    l.baud = baud;
    l.data_bits = data;
    l.parity = parity;
    l.stop_bits = stop;
    l.dtr = dtr;
    l.rts = rts;
    l.break_ms = break_ms;
    return l;
}

const line_settings none{};
constexpr auto status = control_kind::status;
constexpr auto line = control_kind::line;
constexpr auto refused = control_kind::refused;

const message_case cases[] = {
    {"Status", R"({"type":"status"})", status, none, nullptr},
    {"StatusWithBlanks", " {\n\t\"type\" : \"status\" } \r\n", status, none, nullptr},
    {"Baud", R"({"type":"line","baud":9600})", line, with(9600, 0, -1, -1), nullptr},
    {"BaudAndFraming", R"({"baud":57600,"framing":"7E1","type":"line"})", line,
     with(57600, 7, 2, 0), nullptr},
    {"OneAndAHalfStopBits", R"({"type":"line","framing":"5M1.5"})", line, with(0, 5, 3, 1),
     nullptr},
    {"TwoStopBitsSpace", R"({"type":"line","framing":"6S2"})", line, with(0, 6, 4, 2), nullptr},
    {"OddParity", R"({"type":"line","framing":"8O1"})", line, with(0, 8, 1, 0), nullptr},
    {"DtrDrop", R"({"type":"line","dtr":false})", line, with(0, 0, -1, -1, 0), nullptr},
    {"RtsRaise", R"({"type":"line","rts":true})", line, with(0, 0, -1, -1, -1, 1), nullptr},
    {"Break", R"({"type":"line","break":250})", line, with(0, 0, -1, -1, -1, -1, 250), nullptr},
    {"Everything", R"({"type":"line","baud":16000000,"framing":"8N2","dtr":true,"rts":false,"break":5000})",
     line, with(16000000, 8, 0, 2, 1, 0, 5000), nullptr},
    {"LowestBaud", R"({"type":"line","baud":50})", line, with(50, 0, -1, -1), nullptr},
    {"BaudTooLow", R"({"type":"line","baud":49})", refused, none, "baud must be"},
    {"BaudTooHigh", R"({"type":"line","baud":16000001})", refused, none, "baud must be"},
    {"BaudZero", R"({"type":"line","baud":0})", refused, none, "baud must be"},
    {"BaudAsText", R"({"type":"line","baud":"9600"})", refused, none, "baud must be"},
    {"BaudOverflowing", R"({"type":"line","baud":99999999999})", refused, none, "not a JSON"},
    {"NegativeBaud", R"({"type":"line","baud":-9600})", refused, none, "not a JSON"},
    {"FractionalBaud", R"({"type":"line","baud":9600.5})", refused, none, "not a JSON"},
    {"LeadingZero", R"({"type":"line","baud":09600})", refused, none, "not a JSON"},
    {"BreakZero", R"({"type":"line","break":0})", refused, none, "break must be"},
    {"BreakTooLong", R"({"type":"line","break":5001})", refused, none, "break must be"},
    {"FramingNineBits", R"({"type":"line","framing":"9N1"})", refused, none, "framing must be"},
    {"FramingLowerCase", R"({"type":"line","framing":"8n1"})", refused, none, "framing must be"},
    {"FramingThreeStops", R"({"type":"line","framing":"8N3"})", refused, none, "framing must be"},
    {"FramingCut", R"({"type":"line","framing":"8N"})", refused, none, "framing must be"},
    {"FramingAsNumber", R"({"type":"line","framing":801})", refused, none, "framing must be"},
    {"DtrAsNumber", R"({"type":"line","dtr":1})", refused, none, "dtr must be"},
    {"RtsAsText", R"({"type":"line","rts":"true"})", refused, none, "rts must be"},
    {"LineChangingNothing", R"({"type":"line"})", refused, none, "a line message must change"},
    {"UnknownField", R"({"type":"line","parity":"E"})", refused, none, "a line message has no"},
    {"StatusWithAField", R"({"type":"status","baud":9600})", refused, none,
     "a status message has"},
    {"UnknownType", R"({"type":"reboot"})", refused, none, "unknown type"},
    {"NoType", R"({"baud":9600})", refused, none, "no type"},
    {"TypeAsNumber", R"({"type":1})", refused, none, "no type"},
    {"FieldTwice", R"({"type":"line","baud":9600,"baud":115200})", refused, none, "not a JSON"},
    {"Escape", R"({"type":"st\u0061tus"})", refused, none, "not a JSON"},
    {"Nested", R"({"type":"line","baud":{"v":1}})", refused, none, "not a JSON"},
    {"Array", R"(["status"])", refused, none, "not a JSON"},
    {"Null", R"({"type":"line","dtr":null})", refused, none, "not a JSON"},
    {"TrailingComma", R"({"type":"status",})", refused, none, "not a JSON"},
    {"TrailingBytes", R"({"type":"status"}x)", refused, none, "not a JSON"},
    {"TwoObjects", R"({"type":"status"}{"type":"status"})", refused, none, "not a JSON"},
    {"Unterminated", R"({"type":"status")", refused, none, "not a JSON"},
    {"UnterminatedString", R"({"type":"status)", refused, none, "not a JSON"},
    {"NulInside", "{\"type\":\"st\0tus\"}"s, refused, none, "not a JSON"},
    {"HighBytes", "{\"type\":\"st\xC3\xA4tus\"}", refused, none, "not a JSON"},
    {"ManyFields", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"type":"line"})", refused,
     none, "not a JSON"},
    {"Empty", "", refused, none, "not a JSON"},
    {"EmptyObject", "{}", refused, none, "no type"},
    {"Keystrokes", "ls -l\r", refused, none, "not a JSON"},
};

bool same(const line_settings &a, const line_settings &b)
{
    return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
           a.stop_bits == b.stop_bits && a.dtr == b.dtr && a.rts == b.rts &&
           a.break_ms == b.break_ms;
}

void expect_request(const message_case &c, const control_request &r, const std::string &where)
{
    EXPECT_EQ(r.kind, c.kind) << where;
    if (c.kind == line) {
        EXPECT_TRUE(same(r.line, c.line)) << where;
    }
    if (c.kind == refused) {
        ASSERT_NE(r.why, nullptr) << where;
        EXPECT_EQ(std::string(r.why).substr(0, strlen(c.why)), c.why) << where << ": " << r.why;
    }
}

class Messages : public testing::TestWithParam<message_case> {};

TEST_P(Messages, AskWhatTheySay)
{
    const message_case &c = GetParam();
    std::vector<uint8_t> copy(c.text.begin(), c.text.end());
    expect_request(c, read_control(copy.data(), copy.size()), "whole");
}

// A text message arrives in pieces (frames, and receives within a frame):
// gathered from any two pieces, and from one byte at a time, it asks the
// same.
TEST_P(Messages, GatheredFromPiecesCutAtEveryByte)
{
    const message_case &c = GetParam();
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(c.text.data());
    control_reader reader;
    for (size_t k = 0; k <= c.text.size(); ++k) {
        reader.add(bytes, k);
        reader.add(bytes + k, c.text.size() - k);
        expect_request(c, reader.finish(), "cut at " + std::to_string(k));
    }
    for (size_t i = 0; i < c.text.size(); ++i)
        reader.add(bytes + i, 1);
    expect_request(c, reader.finish(), "byte by byte");
}

INSTANTIATE_TEST_SUITE_P(Table, Messages, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Reader, MessageAtTheLimitIsReadAndOneByteMoreIsRefused)
{
    std::string head = R"({"type":"status")";
    std::string at_limit = head + std::string(k_control_max - head.size() - 1, ' ') + "}";
    ASSERT_EQ(at_limit.size(), k_control_max);
    control_reader reader;
    reader.add(reinterpret_cast<const uint8_t *>(at_limit.data()), at_limit.size());
    EXPECT_EQ(reader.finish().kind, control_kind::status);

    std::string over = " " + at_limit;
    for (size_t k = 0; k <= over.size(); ++k) {
        reader.add(reinterpret_cast<const uint8_t *>(over.data()), k);
        reader.add(reinterpret_cast<const uint8_t *>(over.data()) + k, over.size() - k);
        control_request r = reader.finish();
        EXPECT_EQ(r.kind, control_kind::refused);
        EXPECT_STREQ(r.why, "a control message is longer than 256 bytes");
    }
    // The next message is read afresh.
    std::string next = R"({"type":"line","baud":300})";
    reader.add(reinterpret_cast<const uint8_t *>(next.data()), next.size());
    control_request r = reader.finish();
    EXPECT_EQ(r.kind, control_kind::line);
    EXPECT_EQ(r.line.baud, 300u);
}

TEST(Reader, MegabytesAreCountedNotKept)
{
    control_reader reader;
    std::vector<uint8_t> block(1 << 20, '{');
    for (int i = 0; i < 16; ++i)
        reader.add(block.data(), block.size());
    EXPECT_EQ(reader.size, uint64_t(16) << 20);
    EXPECT_EQ(reader.finish().kind, control_kind::refused);
    EXPECT_EQ(reader.size, 0u);
}

TEST(Answers, Status)
{
    char out[256];
    const std::pair<std::pair<const char *, bool>, std::string> cases[] = {
        {{"115200 8N1", false},
         R"({"type":"status","tty":true,"settings":"115200 8N1","baud":115200,"framing":"8N1","settable":false,"dtr":true,"rts":true})"},
        {{"9600 7E1.5", true},
         R"({"type":"status","tty":true,"settings":"9600 7E1.5","baud":9600,"framing":"7E1.5","settable":true,"dtr":true,"rts":true})"},
        {{"", true},
         R"({"type":"status","tty":false,"settings":"","baud":0,"framing":"","settable":false,"dtr":true,"rts":true})"},
        {{nullptr, true},
         R"({"type":"status","tty":false,"settings":"","baud":0,"framing":"","settable":false,"dtr":true,"rts":true})"},
        // Nothing that JSON would have to escape gets through.
        {{"12\"3 8\\N1", false},
         R"({"type":"status","tty":true,"settings":"123 8N1","baud":123,"framing":"8N1","settable":false,"dtr":true,"rts":true})"},
    };
    for (const auto &[in, want] : cases) {
        uint64_t n = write_status(out, sizeof out, in.first, in.second);
        EXPECT_EQ(std::string(out, n), want);
    }
    EXPECT_EQ(write_status(out, 40, "115200 8N1", false), 0u);
    // The modem lines as they stand.
    uint64_t n = write_status(out, sizeof out, "9600 8N1", true, {false, true});
    EXPECT_EQ(std::string(out, n),
              R"({"type":"status","tty":true,"settings":"9600 8N1","baud":9600,"framing":"8N1","settable":true,"dtr":false,"rts":true})");
    n = write_status(out, sizeof out, "9600 8N1", true, {true, false});
    EXPECT_EQ(std::string(out, n),
              R"({"type":"status","tty":true,"settings":"9600 8N1","baud":9600,"framing":"8N1","settable":true,"dtr":true,"rts":false})");
}

TEST(Answers, Error)
{
    char out[512];
    uint64_t n = write_error(out, sizeof out, "baud must be a \"whole\" number\\");
    EXPECT_EQ(std::string(out, n), R"({"type":"error","error":"baud must be a whole number"})");
    EXPECT_EQ(write_error(out, 10, "why"), 0u);
}

TEST(Answers, DescribeLine)
{
    char out[128];
    const std::pair<line_settings, std::string> cases[] = {
        {with(9600, 7, 2, 1), "9600 7E1.5"},
        {with(115200, 0, -1, -1), "115200"},
        {with(0, 0, -1, -1, 0, 1), "dtr=0 rts=1"},
        {with(0, 0, -1, -1, -1, -1, 250), "break=250ms"},
        {with(300, 5, 4, 2, 1, 0, 100), "300 5S2 dtr=1 rts=0 break=100ms"},
        {none, ""},
    };
    for (const auto &[l, want] : cases)
        EXPECT_EQ(std::string(out, describe_line(out, sizeof out, l)), want);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(with(0, 0, -1, -1, -1, -1, 1).empty());
}

} // namespace
