// The Telnet parser: a table of client streams, each parsed whole, split in
// two at every byte offset and fed one byte at a time, which must all give
// the same data and commands; and long random streams made by the encoder
// with commands between their pieces, parsed back in random reads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "telnet/encode.h"
#include "telnet/protocol.h"
#include "tests/telnet/parse_loop.h"

namespace {

using namespace std::string_literals;

const std::string IAC = "\xff"s;
std::string cmd(uint8_t verb, uint8_t option) { return IAC + char(verb) + char(option); }
std::string sb(const std::string &body) { return IAC + "\xfa"s + body + IAC + "\xf0"s; }

tn_event payload(const std::string &bytes) { return {tn_event::data, bytes}; }
tn_event neg(uint8_t verb, uint8_t option) { return {tn_event::negotiation, {}, verb, option}; }
tn_event sub(const std::string &bytes) { return {tn_event::subnegotiation, bytes}; }
tn_event command(uint8_t code) { return {tn_event::command, {}, code}; }
tn_event fault(tn_fault f) { return {tn_event::fault, {}, uint8_t(f)}; }

std::string every_byte()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += char(i);
    return s;
}

std::string escaped(const std::string &raw)
{
    std::string out(2 * raw.size() + 2, '\0');
    size_t used = 0;
    size_t n = tn_escape(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
                         reinterpret_cast<uint8_t *>(out.data()), out.size(), &used);
    out.resize(n);
    return out;
}

struct parse_case {
    const char *name;
    std::string stream;
    std::vector<tn_event> events;
};

std::vector<parse_case> cases()
{
    std::string long_value(k_tn_sub_max - 2, 'v');
    return {
        {"plain data", "hello", {payload("hello")}},
        {"doubled IAC is one data byte", "a" + IAC + IAC + "b", {payload("a\xff" "b")}},
        {"only doubled IACs", IAC + IAC + IAC + IAC, {payload("\xff\xff")}},
        {"every byte value escaped", escaped(every_byte()), {payload(every_byte())}},
        {"a negotiation", cmd(k_tn_do, k_tn_binary), {neg(k_tn_do, k_tn_binary)}},
        {"data around a negotiation", "ab" + cmd(k_tn_will, k_tn_com_port) + "cd",
         {payload("ab"), neg(k_tn_will, k_tn_com_port), payload("cd")}},
        {"a python3-serial opening",
         cmd(k_tn_do, k_tn_echo) + cmd(k_tn_will, k_tn_sga) + cmd(k_tn_do, k_tn_sga) +
             cmd(k_tn_will, k_tn_com_port) + cmd(k_tn_do, k_tn_com_port),
         {neg(k_tn_do, k_tn_echo), neg(k_tn_will, k_tn_sga), neg(k_tn_do, k_tn_sga),
          neg(k_tn_will, k_tn_com_port), neg(k_tn_do, k_tn_com_port)}},
        {"a baud rate subnegotiation", sb("\x2c\x01\x00\x00\x25\x80"s),
         {sub("\x2c\x01\x00\x00\x25\x80"s)}},
        {"a doubled IAC inside a subnegotiation", sb("\x2c\x01\x00\x00"s + IAC + IAC),
         {sub("\x2c\x01\x00\x00\xff"s)}},
        {"an empty subnegotiation", sb(""), {sub("")}},
        {"the longest subnegotiation kept", sb("\x2c\x00"s + long_value),
         {sub("\x2c\x00"s + long_value)}},
        {"one byte longer ends in a fault", sb("\x2c\x00"s + long_value + "w") + "z",
         {fault(tn_fault::sub_too_long), payload("z")}},
        {"three times the bound is read to its end", sb(std::string(3 * k_tn_sub_max, 'x')) + "z",
         {fault(tn_fault::sub_too_long), payload("z")}},
        {"a subnegotiation that never ends is said when it outgrows the bound",
         "ab" + IAC + "\xfa"s + std::string(2 * k_tn_sub_max, 'x'),
         {payload("ab"), fault(tn_fault::sub_too_long)}},
        {"doubled IACs past the bound", sb(std::string(2 * k_tn_sub_max + 2, '\xff')) + "z",
         {fault(tn_fault::sub_too_long), payload("z")}},
        {"other commands", "x" + IAC + "\xf1"s + IAC + "\xf3"s + "y",
         {payload("x"), command(k_tn_nop), command(k_tn_brk), payload("y")}},
        {"SE without SB", "x" + IAC + "\xf0"s + "y",
         {payload("x"), fault(tn_fault::stray_se), payload("y")}},
        {"a subnegotiation cut by a command",
         IAC + "\xfa\x2c\x01"s + cmd(k_tn_will, k_tn_sga) + "d",
         {fault(tn_fault::sub_cut), neg(k_tn_will, k_tn_sga), payload("d")}},
        {"data inside a subnegotiation is not data", sb("\x2c\x00hello"s) + "!",
         {sub("\x2c\x00hello"s), payload("!")}},
        {"a lone IAC at the end waits", "ab" + IAC, {payload("ab")}},
        {"a subnegotiation without its end waits", "ab" + IAC + "\xfa\x2c\x01\x00"s,
         {payload("ab")}},
    };
}

class ParserCase : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParserCase, WholeSplitAtEveryOffsetAndByteByByte)
{
    const parse_case &c = GetParam();
    tn_parse_loop whole;
    ASSERT_TRUE(whole.feed(c.stream, {}));
    EXPECT_EQ(whole.out, c.events);
    for (size_t k = 1; k < c.stream.size(); ++k) {
        tn_parse_loop split;
        ASSERT_TRUE(split.read(reinterpret_cast<const uint8_t *>(c.stream.data()), k));
        ASSERT_TRUE(split.read(reinterpret_cast<const uint8_t *>(c.stream.data()) + k,
                               c.stream.size() - k));
        ASSERT_EQ(split.out, c.events) << "split at " << k;
    }
    tn_parse_loop bytes;
    ASSERT_TRUE(bytes.feed(c.stream, {1}));
    EXPECT_EQ(bytes.out, c.events);
}

INSTANTIATE_TEST_SUITE_P(Streams, ParserCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<parse_case> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Random data with many 0xFF, escaped by the encoder in pieces of random
// room, commands between the pieces; parsed back in random reads it must
// give the data and the commands in order.
TEST(ParserRoundTrip, EncoderOutputWithCommandsParsesBack)
{
    std::mt19937 rng(2217);
    for (int round = 0; round < 50; ++round) {
        std::string raw, stream;
        std::vector<tn_event> want;
        for (int piece = 0; piece < 40; ++piece) {
            std::string chunk(rng() % 300 + 1, '\0');
            for (char &ch : chunk)
                ch = char(rng() % 4 == 0 ? 0xFF : rng() % 256);
            stream += escaped(chunk);
            if (!want.empty() && want.back().kind == tn_event::data)
                want.back().bytes += chunk;
            else
                want.push_back(payload(chunk));
            uint8_t option = uint8_t(rng() % 256);
            stream += cmd(k_tn_will, option);
            want.push_back(neg(k_tn_will, option));
        }
        std::vector<size_t> reads = {rng() % 7 + 1, rng() % 64 + 1, rng() % 1024 + 1};
        tn_parse_loop loop;
        ASSERT_TRUE(loop.feed(stream, reads));
        ASSERT_EQ(loop.out, want) << "round " << round;
    }
}

} // namespace
