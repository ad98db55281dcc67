// WebSocket framing: outgoing headers and hixie-76 framing, unmasking at every
// length, alignment and key offset, every result of decrypt, data frames
// decoded in pieces, and client streams fed at every split through a receive
// loop that carries incomplete frame starts over, through buffers large and
// as small as a WebSocket session's can be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/websocket/frame_loop.h"
#include "websocket/frame.h"

namespace {

using namespace std::string_literals;

const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};

// A client frame: FIN, reserved bits and opcode in byte 0, the mask bit and
// the shortest length form, the key and the masked payload.
std::string client_frame(uint8_t b0, const std::string &payload, bool masked = true)
{
    std::string f(1, static_cast<char>(b0));
    uint64_t n = payload.size();
    uint8_t mask = masked ? 0x80 : 0;
    if (n <= 125) {
        f += static_cast<char>(mask | n);
    } else if (n <= 65535) {
        f += static_cast<char>(mask | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(mask | 127);
        for (int s = 56; s >= 0; s -= 8)
            f += static_cast<char>(n >> s);
    }
    if (!masked)
        return f + payload;
    f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < n; i++)
        f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

// The same with the length in its 8-byte form, which a client need not use
// for a short payload but may.
std::string long_form(uint8_t b0, const std::string &payload)
{
    std::string f(1, static_cast<char>(b0));
    f += static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8)
        f += static_cast<char>(static_cast<uint64_t>(payload.size()) >> s);
    f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < payload.size(); i++)
        f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

// The bytes before a client frame's payload: header and key.
size_t head_size(const std::string &frame)
{
    uint8_t code = static_cast<uint8_t>(frame[1]) & 0x7F;
    size_t size = code == 126 ? 4 : code == 127 ? 10 : 2;
    return size + ((static_cast<uint8_t>(frame[1]) & 0x80) ? 4 : 0);
}

std::string text(const std::string &p) { return client_frame(0x81, p); }
std::string hixie(const std::string &p) { return "\0"s + p + "\xFF"; }

std::string bytes(size_t n, uint8_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// The same without the byte 0xFF, for hixie-76 payloads.
std::string hixie_bytes(size_t n, uint8_t seed)
{
    std::string s = bytes(n, seed);
    for (char &c : s)
        if (c == '\xFF')
            c = '\x7F';
    return s;
}

ws_state session(uint32_t version)
{
    ws_state ws;
    ws.version = version;
    return ws;
}

// ---- Outgoing frames --------------------------------------------------

struct header_case {
    const char *name;
    uint64_t length;
    std::vector<uint8_t> header;
};

const header_case headers[] = {
    {"Empty", 0, {0x81, 0x00}},
    {"Length125", 125, {0x81, 0x7D}},
    {"Length126", 126, {0x81, 0x7E, 0x00, 0x7E}},
    {"Length65535", 65535, {0x81, 0x7E, 0xFF, 0xFF}},
    {"Length65536", 65536, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
    {"Length2Pow40", 1ull << 40, {0x81, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

void PrintTo(const header_case &c, std::ostream *os) { *os << c.name; }

class Header : public testing::TestWithParam<header_case> {};

TEST_P(Header, WrittenInFrontOfThePayload)
{
    const header_case &tc = GetParam();
    uint8_t room[k_ws_header_room + 1];
    memset(room, 0xEE, sizeof room);
    uint8_t *payload = room + k_ws_header_room;
    EXPECT_EQ(ws_header_size(13, tc.length), tc.header.size());
    size_t n = ws_write_header(payload, 1, tc.length);
    ASSERT_EQ(n, tc.header.size());
    EXPECT_EQ(std::vector<uint8_t>(payload - n, payload), tc.header);
    EXPECT_EQ(payload[0], 0xEE);
    if (n < k_ws_header_room) {
        EXPECT_EQ(payload[-static_cast<ptrdiff_t>(n) - 1], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(Frame, Header, testing::ValuesIn(headers),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Frame, HixieHeaderIsOneByte)
{
    EXPECT_EQ(ws_header_size(8, 0), 1u);
    EXPECT_EQ(ws_header_size(8, 100000), 1u);
}

// The frame a message leaves as: header, payload, trailer.
std::string framed(ws_state &ws, const std::string &payload)
{
    uint8_t room[k_ws_header_room];
    const uint8_t *p = reinterpret_cast<const uint8_t *>(payload.data());
    ws_framing f = ws_frame(ws, p, payload.size(), room);
    return std::string(reinterpret_cast<const char *>(f.header), f.header_size) + payload +
           std::string(reinterpret_cast<const char *>(f.trailer), f.trailer_size);
}

TEST(Frame, FramesByVersion)
{
    ws_state rfc = session(13);
    EXPECT_EQ(framed(rfc, "abc"), "\x81\x03" "abc");

    rfc.opcode_forced = 2;
    EXPECT_EQ(static_cast<uint8_t>(framed(rfc, "abc")[0]), 0x82);

    ws_state old = session(8);
    EXPECT_EQ(framed(old, "abc"), "\0abc\xFF"s);
}

TEST(Frame, MessageFitsTheSendBuffer)
{
    const uint64_t size = 65536;
    EXPECT_TRUE(ws_message_fits(13, size - 10, size));
    EXPECT_FALSE(ws_message_fits(13, size - 9, size));
    EXPECT_TRUE(ws_message_fits(8, size - 2, size));
    EXPECT_FALSE(ws_message_fits(8, size - 1, size));
    EXPECT_FALSE(ws_message_fits(13, 0, 9));
    EXPECT_FALSE(ws_message_fits(13, UINT64_MAX, size));
}

// ---- Unmasking ----------------------------------------------------------

TEST(Unmask, EveryLengthAlignmentAndOffset)
{
    for (size_t offset = 0; offset < 6; offset++) {
    for (size_t align = 0; align < 8; align++) {
        for (size_t n = 0; n <= 200; n++) {
            std::string plain = bytes(n, static_cast<uint8_t>(n));
            std::vector<uint8_t> buf(align + n + 1, 0xEE);
            for (size_t i = 0; i < n; i++)
                buf[align + i] = static_cast<uint8_t>(plain[i] ^ key[(offset + i) % 4]);
            ws_unmask(buf.data() + align, n, key, offset);
            ASSERT_EQ(std::string(reinterpret_cast<char *>(buf.data() + align), n), plain)
                << "length " << n << " alignment " << align << " offset " << offset;
            ASSERT_EQ(buf[align + n], 0xEE);
            if (align) {
                ASSERT_EQ(buf[align - 1], 0xEE);
            }
        }
    }
    }
}

// ---- decrypt, one call at a time -----------------------------------------

struct decoded {
    int64_t result;
    bool complete;       // the cursor was set
    std::string payload; // ws_payload_size bytes at the cursor
    ws_state ws;
    bool terminated = false; // a 0 behind the payload
    uint64_t used = 0;       // bytes from the input's start to cursor + result
};

decoded decode(ws_state ws, const std::string &in)
{
    std::vector<uint8_t> buf(in.begin(), in.end());
    buf.push_back(0xA5); // the spare byte
    uint8_t *cursor = reinterpret_cast<uint8_t *>(1);
    decoded d{decrypt(ws, buf.data(), in.size(), &cursor), cursor != nullptr, "", ws};
    d.ws = ws;
    if (cursor) {
        uint64_t n = ws_payload_size(ws, d.result);
        d.payload.assign(reinterpret_cast<char *>(cursor), n);
        d.terminated = cursor[n] == 0;
        d.used = static_cast<uint64_t>(cursor - buf.data()) + static_cast<uint64_t>(d.result);
    }
    return d;
}

struct result_case {
    const char *name;
    uint32_t version;
    std::string in;
    int64_t result;
    bool complete;
    std::string payload;
    uint32_t control;
};

const result_case results[] = {
    {"NoWebSocket", 0, text("a"), -8, false, "", 0},
    {"MaskedText", 13, text("Hello"), 5, true, "Hello", 0},
    {"UnmaskedBinary", 13, client_frame(0x82, "\x01\x02"s, false), 2, true, "\x01\x02"s, 0},
    {"EmptyText", 13, text(""), 0, true, "", 0},
    {"Length126", 13, text(bytes(126, 1)), 126, true, bytes(126, 1), 0},
    {"Length65536", 13, text(bytes(65536, 2)), 65536, true, bytes(65536, 2), 0},
    {"Ping", 13, client_frame(0x89, "hi"), 2, true, "hi", 9},
    {"EmptyPing", 13, client_frame(0x89, ""), 0, true, "", 9},
    {"LongestPing", 13, client_frame(0x89, bytes(125, 3)), 125, true, bytes(125, 3), 9},
    {"Pong", 13, client_frame(0x8A, "hi"), 2, true, "hi", 10},
    {"PingTooLong", 13, client_frame(0x89, bytes(126, 3)), -1, false, "", 0},
    {"PingWithoutFin", 13, client_frame(0x09, "hi"), -1, false, "", 0},
    {"PongWithoutFin", 13, client_frame(0x0A, "hi"), -1, false, "", 0},
    {"ReservedBit", 13, client_frame(0xC1, "a"), -1, false, "", 0},
    {"ReservedBitOnClose", 13, client_frame(0x98, ""), -1, false, "", 0},
    {"CloseWithoutFin", 13, client_frame(0x08, ""), -1, false, "", 0},
    {"CloseWithOneByte", 13, client_frame(0x88, "\x03"s), -1, false, "", 0},
    {"CloseWithCode999", 13, client_frame(0x88, "\x03\xE7"s), -1, false, "", 0},
    {"CloseWithCode1005", 13, client_frame(0x88, "\x03\xED"s), -1, false, "", 0},
    {"CloseWithCode5000", 13, client_frame(0x88, "\x13\x88"s), -1, false, "", 0},
    {"CloseTooLong", 13, client_frame(0x88, "\x03\xE8" + bytes(124, 4)), -1, false, "", 0},
    {"LengthWithTopBitSet", 13, "\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x01"s + "abcd", -1, false,
     "", 0},
    {"Opcode3", 13, client_frame(0x83, "a"), 0, false, "", 0},
    {"Opcode7", 13, client_frame(0x87, "a"), 0, false, "", 0},
    {"Opcode11", 13, client_frame(0x8B, "a"), 0, false, "", 0},
    {"Opcode15", 13, client_frame(0x8F, "a"), 0, false, "", 0},
    {"StrayContinuation", 13, client_frame(0x80, "a"), -2, false, "", 0},
    {"Opcode12", 13, client_frame(0x8C, ""), 0, false, "", 0},
    {"HixieMessage", 8, "\0ab\xFF"s, 3, true, "ab", 0},
    {"HixieAnyByteButFF", 8, "\0\x00\x80\xFE\xFF"s, 4, true, "\x00\x80\xFE"s, 0},
    {"HixieNotStartingWithZero", 8, "\xFF\x00"s, -1, false, "", 0},
    {"HixieEmptyMessageCloses", 8, "\0\xFF"s, -8, false, "", 0},
    {"HixieNothing", 8, "", -8, false, "", 0},
};

void PrintTo(const result_case &c, std::ostream *os) { *os << c.name; }

class DecryptResult : public testing::TestWithParam<result_case> {};

TEST_P(DecryptResult, MatchesTable)
{
    const result_case &tc = GetParam();
    decoded d = decode(session(tc.version), tc.in);
    EXPECT_EQ(d.result, tc.result);
    EXPECT_EQ(d.complete, tc.complete);
    EXPECT_EQ(d.payload, tc.payload);
    EXPECT_EQ(d.ws.control, tc.control);
    EXPECT_FALSE(d.ws.cb_partial);
    EXPECT_FALSE(d.ws.cb_more);
    EXPECT_FALSE(d.ws.cb_answer_close);
    EXPECT_FALSE(d.ws.cb_in_payload);
    if (tc.complete) {
        EXPECT_TRUE(d.terminated);
        EXPECT_EQ(d.used, tc.in.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Frame, DecryptResult, testing::ValuesIn(results),
                         [](const auto &info) { return std::string(info.param.name); });

// A close a client may send: none, a registered status, or one of the
// ranges for libraries and applications, with or without a reason.
TEST(Decrypt, CloseIsAnsweredOnlyOnRfc6455)
{
    for (const std::string &close :
         {"\x88\x80"s + "abcd", client_frame(0x88, "\x03\xE8"s), client_frame(0x88, "\x03\xE9" "bye"s),
          client_frame(0x88, "\x03\xF3"s), client_frame(0x88, "\x0B\xB8"s),
          client_frame(0x88, "\x13\x87"s)}) {
        decoded d = decode(session(13), close);
        EXPECT_EQ(d.result, -8);
        EXPECT_FALSE(d.complete);
        EXPECT_TRUE(d.ws.cb_answer_close);
        EXPECT_EQ(d.ws.version, 0u);
    }
    decoded d = decode(session(8), "\0\xFF"s);
    EXPECT_FALSE(d.ws.cb_answer_close);
    EXPECT_EQ(d.ws.version, 0u);
    // The next call finds no WebSocket and clears the answer.
    d = decode(d.ws, text("a"));
    EXPECT_EQ(d.result, -8);
    EXPECT_FALSE(d.ws.cb_answer_close);
}

// A close is read whole before it is answered: a part of one waits.
TEST(Decrypt, IncompleteCloseWaits)
{
    std::string close = client_frame(0x88, "\x03\xE8"s);
    for (size_t n = 1; n < close.size(); ++n) {
        decoded d = decode(session(13), close.substr(0, n));
        EXPECT_EQ(d.result, int64_t(n));
        EXPECT_TRUE(d.ws.cb_partial);
        EXPECT_EQ(d.ws.version, 13u);
    }
}

// A data frame that begins a new message while a fragmented one is still
// open is refused, whichever type either has; control frames may come.
TEST(Decrypt, NewMessageInsideAFragmentedOneIsRefused)
{
    for (uint8_t next : {uint8_t(0x81), uint8_t(0x82), uint8_t(0x01), uint8_t(0x02)}) {
        ws_state ws = session(13);
        decoded first = decode(ws, client_frame(0x01, "par"));
        ASSERT_TRUE(first.complete);
        EXPECT_TRUE(first.ws.cb_fragment);
        decoded ping = decode(first.ws, client_frame(0x89, "p"));
        EXPECT_TRUE(ping.complete);
        decoded d = decode(ping.ws, client_frame(next, "t"));
        EXPECT_EQ(d.result, -3) << int(next);
        EXPECT_FALSE(d.complete);
    }
}

TEST(Decrypt, CloseAnswerBytes)
{
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(k_ws_close_answer), 4), "\x88\x02\x03\xE8");
    EXPECT_EQ(k_ws_control_max, 125u);
    EXPECT_EQ(k_ws_header_room, 10u);
    EXPECT_EQ(k_ws_hixie_header_room, 1u);
}

// A frame start that is not yet enough to decode anything waits, its bytes
// as they were: a header or key cut short, a data frame's header and key with
// no payload byte behind them, a control frame that is not whole (answered
// whole, it may be as long as k_ws_kept_max).
TEST(Decrypt, IncompleteStartsLeaveTheDataAsItWas)
{
    const std::string long_ping = long_form(0x89, bytes(125, 6));
    ASSERT_EQ(long_ping.size(), k_ws_kept_max);
    const std::string frames[] = {text("Hello"), text(bytes(300, 4)), text(bytes(70000, 5)),
                                  client_frame(0x01, "frag"), client_frame(0x82, "raw", false),
                                  long_form(0x82, "long form"), client_frame(0x89, "ping"),
                                  client_frame(0x88, "\x03\xE8" "bye"), long_ping};
    for (const std::string &frame : frames) {
        bool control = (frame[0] & 0x08) != 0;
        size_t kept = control ? frame.size() - 1 : head_size(frame);
        for (size_t n = 1; n <= kept; n++) {
            std::string in = frame.substr(0, n);
            ws_state ws = session(13);
            std::vector<uint8_t> buf(in.begin(), in.end());
            buf.push_back(0xA5);
            uint8_t *cursor = nullptr;
            ASSERT_EQ(decrypt(ws, buf.data(), n, &cursor), static_cast<int64_t>(n));
            ASSERT_TRUE(ws.cb_partial);
            ASSERT_FALSE(ws.cb_in_payload);
            ASSERT_EQ(cursor, nullptr);
            ASSERT_EQ(std::string(buf.begin(), buf.end() - 1), in);
            ASSERT_EQ(buf.back(), 0xA5);
            ASSERT_LE(n, k_ws_kept_max);
        }
    }
}

// A data frame whose payload is not all in hand comes in pieces: the first
// behind its header as soon as one payload byte is there, then the start of
// each later read, unmasked with the key where the last piece left it; the
// last piece may have the next frame behind it.
TEST(Decrypt, DataFrameCutInItsPayloadComesInPieces)
{
    struct frame_case {
        std::string frame, payload;
    };
    const std::string p300 = bytes(300, 7), p70000 = bytes(70000, 8), p9 = bytes(9, 9);
    const frame_case frames[] = {{text(p300), p300}, {text(p70000), p70000},
                                 {client_frame(0x82, p300, false), p300},
                                 {long_form(0x02, p9), p9}, {client_frame(0x80, "xyz"), "xyz"}};
    for (const frame_case &f : frames) {
        size_t head = head_size(f.frame);
        for (size_t cut = head + 1; cut < f.frame.size(); cut++) {
            if (cut > head + 20 && cut + 20 < f.frame.size() && cut % 1009 != 0)
                continue; // of a long payload, its ends and every 1009th cut
            ws_state ws = session(13);
            ws.cb_fragment = f.frame[0] == '\x80';
            decoded first = decode(ws, f.frame.substr(0, cut));
            size_t got = cut - head;
            ASSERT_EQ(first.result, static_cast<int64_t>(got)) << cut;
            ASSERT_TRUE(first.complete);
            ASSERT_EQ(first.payload, f.payload.substr(0, got));
            ASSERT_TRUE(first.terminated) << "the spare byte takes the 0";
            ASSERT_TRUE(first.ws.cb_in_payload);
            ASSERT_EQ(first.ws.payload_left, f.payload.size() - got);
            ASSERT_FALSE(first.ws.cb_more);
            ASSERT_EQ(first.ws.cb_fragment, ws.cb_fragment) << "changes only at the frame's end";

            decoded rest = decode(first.ws, f.frame.substr(cut) + text("next"));
            ASSERT_EQ(rest.result, static_cast<int64_t>(f.payload.size() - got));
            ASSERT_EQ(rest.payload, f.payload.substr(got));
            ASSERT_TRUE(rest.terminated);
            ASSERT_FALSE(rest.ws.cb_in_payload);
            ASSERT_TRUE(rest.ws.cb_more);
            ASSERT_EQ(rest.ws.saved_byte, 0x81);
            ASSERT_EQ(rest.ws.cb_fragment, !(f.frame[0] & 0x80));
            ASSERT_EQ(rest.ws.control, 0u);
        }
    }
}

TEST(Decrypt, HixieMessageCutInItsPayloadComesInPieces)
{
    const std::string payload = hixie_bytes(200, 3);
    const std::string message = hixie(payload);
    for (size_t cut = 2; cut < message.size(); cut++) {
        decoded first = decode(session(8), message.substr(0, cut));
        ASSERT_EQ(first.result, static_cast<int64_t>(cut - 1));
        ASSERT_EQ(first.payload, payload.substr(0, cut - 1));
        ASSERT_TRUE(first.terminated);
        ASSERT_TRUE(first.ws.cb_in_payload);
        ASSERT_FALSE(first.ws.cb_more);
        // The rest counts the terminator; when the rest is the terminator
        // alone, it ends a message and closes nothing.
        decoded rest = decode(first.ws, message.substr(cut) + hixie("next"));
        ASSERT_EQ(rest.result, static_cast<int64_t>(message.size() - cut));
        ASSERT_EQ(rest.payload, payload.substr(cut - 1));
        ASSERT_TRUE(rest.terminated);
        ASSERT_FALSE(rest.ws.cb_in_payload);
        ASSERT_TRUE(rest.ws.cb_more);
        ASSERT_EQ(rest.ws.version, 8u);
        ASSERT_EQ(decode(rest.ws, hixie("next")).payload, "next");
    }
}

// The largest length a frame may declare streams like any other; one bit
// more is a protocol error, refused as soon as the header is in hand.
TEST(Decrypt, HugeLengthStreams)
{
    std::string in = "\x82\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF" "abcdxyz";
    decoded d = decode(session(13), in);
    EXPECT_EQ(d.result, 3);
    EXPECT_TRUE(d.ws.cb_in_payload);
    EXPECT_EQ(d.ws.payload_left, (uint64_t(1) << 63) - 1 - 3);
    const std::string more = bytes(70000, 1);
    decoded next = decode(d.ws, more);
    EXPECT_EQ(next.result, 70000);
    EXPECT_EQ(next.ws.payload_left, (uint64_t(1) << 63) - 1 - 3 - 70000);
    EXPECT_TRUE(next.ws.cb_in_payload);
    EXPECT_EQ(next.ws.key_offset, (3 + 70000) % 4);
    in[2] = '\x80';
    EXPECT_EQ(decode(session(13), in.substr(0, 10)).result, -1);
}

// A lone start byte waits (an 0xFF behind it would close); once a payload
// byte follows it, the message streams.
TEST(Decrypt, HixieIncompleteMessages)
{
    decoded d = decode(session(8), "\0"s);
    EXPECT_EQ(d.result, 1);
    EXPECT_TRUE(d.ws.cb_partial);
    EXPECT_EQ(d.ws.version, 8u);
    d = decode(session(8), "\0abc"s);
    EXPECT_EQ(d.result, 3);
    EXPECT_EQ(d.payload, "abc");
    EXPECT_FALSE(d.ws.cb_partial);
    EXPECT_TRUE(d.ws.cb_in_payload);
}

TEST(Decrypt, TwoFramesInOneRead)
{
    std::string in = text("one") + text("second");
    std::vector<uint8_t> buf(in.begin(), in.end());
    buf.push_back(0xA5);
    ws_state ws = session(13);
    uint8_t *cursor;
    ASSERT_EQ(decrypt(ws, buf.data(), in.size(), &cursor), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cursor)), "one"); // zero-terminated
    EXPECT_TRUE(ws.cb_more);
    EXPECT_EQ(ws.saved_byte, 0x81);
    uint8_t *next = cursor + 3;
    EXPECT_EQ(*next, 0); // the first byte of the next frame, for now
    uint64_t left = in.size() - static_cast<uint64_t>(next - buf.data());
    ASSERT_EQ(decrypt(ws, next, left, &cursor), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cursor)), "second");
    EXPECT_FALSE(ws.cb_more);
    EXPECT_EQ(buf.back(), 0); // the spare byte took the terminator
}

TEST(Decrypt, TwoHixieMessagesInOneRead)
{
    std::string in = "\0one\xFF\0two\xFF"s;
    std::vector<uint8_t> buf(in.begin(), in.end());
    ws_state ws = session(8);
    uint8_t *cursor;
    ASSERT_EQ(decrypt(ws, buf.data(), in.size(), &cursor), 4);
    EXPECT_EQ(cursor, buf.data() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cursor)), "one");
    EXPECT_TRUE(ws.cb_more);
    ASSERT_EQ(decrypt(ws, cursor + 4, 5, &cursor), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cursor)), "two");
    EXPECT_FALSE(ws.cb_more);
}

TEST(Decrypt, Fragments)
{
    ws_state ws = session(13);
    EXPECT_EQ(decode(ws, client_frame(0x80, "x")).result, -2);
    ws = decode(ws, client_frame(0x01, "a")).ws; // text without FIN opens
    EXPECT_TRUE(ws.cb_fragment);
    ws = decode(ws, client_frame(0x89, "p")).ws; // control frames may come between
    EXPECT_TRUE(ws.cb_fragment);
    decoded d = decode(ws, client_frame(0x00, "b"));
    EXPECT_EQ(d.result, 1);
    EXPECT_TRUE(d.ws.cb_fragment);
    d = decode(d.ws, client_frame(0x80, "c")); // continuation with FIN ends the message
    EXPECT_EQ(d.result, 1);
    EXPECT_FALSE(d.ws.cb_fragment);
    EXPECT_EQ(decode(d.ws, client_frame(0x80, "x")).result, -2) << "a stray continuation";
    d = decode(d.ws, client_frame(0x82, "d")); // a whole message leaves no fragment state
    EXPECT_FALSE(d.ws.cb_fragment);
    EXPECT_EQ(decode(d.ws, client_frame(0x80, "x")).result, -2);

    // A final continuation that arrives in pieces ends the message only once
    // it is complete: its incomplete header and its first piece change
    // nothing.
    ws = decode(session(13), client_frame(0x01, "a")).ws;
    std::string last = client_frame(0x80, "tail");
    decoded part = decode(ws, last.substr(0, 3));
    EXPECT_TRUE(part.ws.cb_partial);
    EXPECT_TRUE(part.ws.cb_fragment);
    EXPECT_EQ(decode(part.ws, last).result, 4);
    decoded piece = decode(ws, last.substr(0, 8));
    EXPECT_EQ(piece.payload, "ta");
    EXPECT_TRUE(piece.ws.cb_fragment);
    decoded end = decode(piece.ws, last.substr(8));
    EXPECT_EQ(end.payload, "il");
    EXPECT_FALSE(end.ws.cb_fragment);
    EXPECT_EQ(decode(end.ws, client_frame(0x80, "x")).result, -2);
}

TEST(FrameFits, ExactForBothGenerations)
{
    uint8_t buf[32] = {};
    // RFC 6455: 2 header bytes, 4 key bytes, 5 payload bytes.
    EXPECT_TRUE(ws_frame_fits(buf, 11, buf + 6, 5));
    EXPECT_FALSE(ws_frame_fits(buf, 10, buf + 6, 5));
    // hixie-76: 0x00, 3 payload bytes, 0xFF; decrypt's result is 4.
    EXPECT_TRUE(ws_frame_fits(buf, 5, buf + 1, 4));
    EXPECT_FALSE(ws_frame_fits(buf, 4, buf + 1, 4));
    EXPECT_FALSE(ws_frame_fits(buf, 5, nullptr, 4));
    EXPECT_FALSE(ws_frame_fits(buf, 5, buf + 1, -1));
    ws_state hixie_ws = session(8), rfc_ws = session(13);
    EXPECT_EQ(ws_payload_size(hixie_ws, 4), 3u);
    EXPECT_EQ(ws_payload_size(rfc_ws, 4), 4u);
    EXPECT_EQ(ws_payload_size(rfc_ws, -1), 0u);
    hixie_ws.cb_in_payload = true; // a piece without its terminator
    EXPECT_EQ(ws_payload_size(hixie_ws, 4), 4u);
}

// ---- Client streams through the receive loop -------------------------------

struct stream_case {
    const char *name;
    uint32_t version;
    std::string stream;
    std::vector<ws_delivery> expected;
    int64_t end_result; // 1 when the stream ends without ending the session
    bool answer_close;
};

std::string concat(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const std::string &p : parts)
        s += p;
    return s;
}

const stream_case streams[] = {
    {"MaskedSizes", 13,
     concat({text("a"), text(bytes(7, 1)), text(bytes(8, 2)), text(bytes(9, 3)), text(bytes(64, 4)),
             text(bytes(65, 5)), text(bytes(125, 6)), text(bytes(126, 7)), client_frame(0x82, bytes(300, 8)),
             client_frame(0x82, "raw", false), text("")}),
     {{0, "a"}, {0, bytes(7, 1)}, {0, bytes(8, 2)}, {0, bytes(9, 3)}, {0, bytes(64, 4)}, {0, bytes(65, 5)},
      {0, bytes(125, 6)}, {0, bytes(126, 7)}, {0, bytes(300, 8)}, {0, "raw"}, {0, ""}},
     1, false},
    {"FragmentedWithPingBetween", 13,
     concat({client_frame(0x01, "Hel"), client_frame(0x89, "ping!"), client_frame(0x00, "lo "),
             client_frame(0x80, "world"), client_frame(0x8A, "")}),
     {{0, "Hel"}, {9, "ping!"}, {0, "lo "}, {0, "world"}, {10, ""}}, 1, false},
    {"PingsAndPongs", 13,
     concat({client_frame(0x89, ""), client_frame(0x8A, "pong"), client_frame(0x89, bytes(125, 9)), text("x")}),
     {{9, ""}, {10, "pong"}, {9, bytes(125, 9)}, {0, "x"}}, 1, false},
    {"CloseEndsTheStream", 13, concat({text("last"), client_frame(0x88, "\x03\xE8"), text("never")}),
     {{0, "last"}}, -8, true},
    {"ProtocolErrorEndsTheStream", 13, concat({text("ok"), client_frame(0xC1, "bad"), text("never")}),
     {{0, "ok"}}, -1, false},
    {"HixieMessages", 8, concat({hixie("abc"), hixie("x"), hixie("\x01\x80\xFE"), hixie("hello")}),
     {{0, "abc"}, {0, "x"}, {0, "\x01\x80\xFE"}, {0, "hello"}}, 1, false},
    {"HixieCloseEndsTheStream", 8, concat({hixie("abc"), hixie(""), hixie("never")}), {{0, "abc"}}, -8, false},
    // Frames larger than the smallest buffer, which stream through it.
    {"LargerThanTheBuffer", 13,
     concat({text(bytes(140, 10)), client_frame(0x82, bytes(1000, 11)), client_frame(0x82, bytes(300, 12), false),
             long_form(0x81, bytes(200, 13)), text("z")}),
     {{0, bytes(140, 10)}, {0, bytes(1000, 11)}, {0, bytes(300, 12)}, {0, bytes(200, 13)}, {0, "z"}}, 1, false},
    {"LargeFragmentsWithControlFramesBetween", 13,
     concat({client_frame(0x02, bytes(500, 14)), long_form(0x89, bytes(125, 15)), client_frame(0x00, bytes(700, 16)),
             client_frame(0x8A, bytes(125, 17)), client_frame(0x80, bytes(200, 18)), client_frame(0x89, "after")}),
     {{0, bytes(500, 14)}, {9, bytes(125, 15)}, {0, bytes(700, 16)}, {10, bytes(125, 17)}, {0, bytes(200, 18)},
      {9, "after"}},
     1, false},
    {"LargeFragmentThenANewMessage", 13,
     concat({client_frame(0x02, bytes(600, 19)), client_frame(0x81, "new"), text("never")}), {{0, bytes(600, 19)}},
     -3, false},
    {"HixieLargerThanTheBuffer", 8, concat({hixie(hixie_bytes(1500, 20)), hixie("x"), hixie(hixie_bytes(141, 21))}),
     {{0, hixie_bytes(1500, 20)}, {0, "x"}, {0, hixie_bytes(141, 21)}}, 1, false},
};

void PrintTo(const stream_case &c, std::ostream *os) { *os << c.name; }

// The smallest buffer every stream passes through: a read holds at most
// buffer - 1 bytes, and the longest frame start kept is k_ws_kept_max.
constexpr size_t k_smallest_buffer = k_ws_kept_max + 1;

class Stream : public testing::TestWithParam<stream_case> {
protected:
    void check(const std::vector<size_t> &reads, const std::string &how)
    {
        for (size_t buffer : {size_t(4096), k_smallest_buffer})
            check_with(buffer, reads, how + ", buffer " + std::to_string(buffer));
    }

    void check_with(size_t buffer, const std::vector<size_t> &reads, const std::string &how)
    {
        const stream_case &tc = GetParam();
        ws_state ws = session(tc.version);
        ws_frame_loop loop(ws, buffer);
        loop.feed(tc.stream, reads);
        ASSERT_FALSE(loop.misfit) << how;
        ASSERT_FALSE(loop.buffer_full) << how;
        ASSERT_EQ(loop.out, tc.expected) << how;
        ASSERT_EQ(loop.end_result, tc.end_result) << how;
        ASSERT_EQ(loop.answer_close, tc.answer_close) << how;
        ASSERT_LE(loop.carry_max, k_ws_kept_max) << how;
        if (tc.end_result > 0) {
            ASSERT_EQ(loop.carry, 0u) << how;
            ASSERT_FALSE(loop.in_payload) << how;
        }
    }
};

TEST_P(Stream, SplitAtEveryByte)
{
    const std::string &s = GetParam().stream;
    check({}, "in one read");
    check({1}, "byte by byte");
    for (size_t at = 1; at < s.size(); at++)
        check({at, s.size()}, "split at " + std::to_string(at));
}

TEST_P(Stream, ReadsOfSeveralSizes)
{
    for (size_t a = 2; a <= 9; a++)
        check({a, a + 5, 3}, "reads of " + std::to_string(a) + ", " + std::to_string(a + 5) + ", 3");
}

INSTANTIATE_TEST_SUITE_P(Frame, Stream, testing::ValuesIn(streams),
                         [](const auto &info) { return std::string(info.param.name); });

// A data frame larger than the buffer streams through it in pieces; only a
// frame start longer than the buffer can fill it, and no frame start is
// longer than k_ws_kept_max.
TEST(Stream, OnlyAFrameStartCanOutgrowTheBuffer)
{
    ws_state ws = session(13);
    ws_frame_loop loop(ws, 64);
    loop.feed(text("fits") + text(bytes(100, 1)) + text("after"), {7});
    EXPECT_EQ(loop.out, (std::vector<ws_delivery>{{0, "fits"}, {0, bytes(100, 1)}, {0, "after"}}));
    EXPECT_GT(loop.pieces, 3u);
    EXPECT_FALSE(loop.buffer_full);
    EXPECT_EQ(loop.carry, 0u);

    const std::string ping = long_form(0x89, bytes(125, 2));
    ws_state small_ws = session(13);
    ws_frame_loop small(small_ws, 64);
    small.feed(ping, {7});
    EXPECT_TRUE(small.buffer_full);
    EXPECT_EQ(small.carry, 63u);
    ws_state fits_ws = session(13);
    ws_frame_loop fits(fits_ws, k_smallest_buffer);
    fits.feed(ping, {1});
    EXPECT_FALSE(fits.buffer_full);
    EXPECT_EQ(fits.out, (std::vector<ws_delivery>{{9, bytes(125, 2)}}));
    EXPECT_EQ(fits.carry_max, k_ws_kept_max - 1);
}

TEST(Stream, LargeFrameThroughALargeBuffer)
{
    const std::string payload = bytes(65536 + 3, 11);
    const std::string stream = text("a") + client_frame(0x82, payload) + text("z");
    for (size_t first : {1, 2, 3, 7, 8, 9, 10, 13, 14, 15, 16, 1000, 65000, 65552, 65553, 65554}) {
        ws_state ws = session(13);
        ws_frame_loop loop(ws, 70000);
        loop.feed(stream, {first, 4096});
        ASSERT_EQ(loop.out, (std::vector<ws_delivery>{{0, "a"}, {0, payload}, {0, "z"}})) << first;
    }
}

// Messages as browsers and libraries send them, one frame each, of 70 KB,
// 1 MiB and 16 MiB, through the smallest buffer and a default one, in reads
// of sizes that put the piece boundaries at every key offset.
TEST(Stream, MessagesOfAnySizeArriveWholeAndInOrder)
{
    for (size_t size : {size_t(70000), size_t(1) << 20, size_t(16) << 20}) {
        const std::string payload = bytes(size, static_cast<uint8_t>(size));
        for (bool masked : {true, false}) {
            const std::string stream = text("before") + client_frame(0x82, payload, masked) +
                                       client_frame(0x89, "ping") + text("after");
            for (size_t buffer : {k_smallest_buffer, size_t(65536)}) {
                ws_state ws = session(13);
                ws_frame_loop loop(ws, buffer);
                loop.feed(stream, {buffer - 1, 1, 7, 4093, 2, 65535});
                std::string how = std::to_string(size) + (masked ? " masked" : " unmasked") + ", buffer " +
                                  std::to_string(buffer);
                ASSERT_FALSE(loop.misfit || loop.buffer_full || loop.ended) << how;
                ASSERT_EQ(loop.out.size(), 4u) << how;
                EXPECT_EQ(loop.out[0], (ws_delivery{0, "before"})) << how;
                EXPECT_TRUE(loop.out[1] == (ws_delivery{0, payload})) << how;
                EXPECT_EQ(loop.out[2], (ws_delivery{9, "ping"})) << how;
                EXPECT_EQ(loop.out[3], (ws_delivery{0, "after"})) << how;
                EXPECT_GT(loop.pieces, size / buffer) << how;
                EXPECT_LE(loop.carry_max, k_ws_header_room + 4) << how;
            }
        }
    }
}

} // namespace
