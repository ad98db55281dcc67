// Option negotiation: the server's opening, the answers to a client's
// requests from a table of sequences, refusals of other options, and a
// flood of requests that gets no more answers than it has changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telnet/options.h"
#include "telnet/protocol.h"

namespace {

struct request {
    uint8_t verb, option;
};

// What the server answers each request of a sequence, after its opening;
// 0 where it answers nothing.
std::vector<uint8_t> answers(const std::vector<request> &sequence, bool *com_port = nullptr)
{
    tn_options o;
    uint8_t opening[k_tn_opening_size];
    tn_open(o, opening);
    std::vector<uint8_t> out;
    for (const request &r : sequence)
        out.push_back(tn_negotiate(o, r.verb, r.option));
    if (com_port)
        *com_port = tn_com_port(o);
    return out;
}

TEST(Options, OpeningAsksForBinarySuppressGoAheadAndComPort)
{
    tn_options o;
    uint8_t out[k_tn_opening_size];
    ASSERT_EQ(tn_open(o, out), k_tn_opening_size);
    const uint8_t want[] = {255, k_tn_will, k_tn_binary, 255, k_tn_do, k_tn_binary,
                            255, k_tn_will, k_tn_sga,    255, k_tn_do, k_tn_sga,
                            255, k_tn_do,   k_tn_com_port};
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), std::vector<uint8_t>(want, want + sizeof want));
    EXPECT_FALSE(tn_com_port(o));
}

TEST(Options, AnswersFromATable)
{
    struct row {
        const char *name;
        std::vector<request> sequence;
        std::vector<uint8_t> want;
        bool com_port;
    } rows[] = {
        // python3-serial's opening: ECHO refused, the others agree with the
        // server's own requests (no answer to an answer).
        {"python3-serial",
         {{k_tn_do, k_tn_echo}, {k_tn_will, k_tn_sga}, {k_tn_do, k_tn_sga},
          {k_tn_will, k_tn_com_port}, {k_tn_do, k_tn_com_port}},
         {k_tn_wont, 0, 0, 0, k_tn_will},
         true},
        {"answers to the opening", {{k_tn_will, k_tn_binary}, {k_tn_do, k_tn_binary}}, {0, 0}, false},
        {"a refused request of ours gets no answer",
         {{k_tn_wont, k_tn_com_port}, {k_tn_dont, k_tn_binary}},
         {0, 0},
         false},
        {"an option turned off is acknowledged, and on again",
         {{k_tn_do, k_tn_sga}, {k_tn_dont, k_tn_sga}, {k_tn_do, k_tn_sga}},
         {0, k_tn_wont, k_tn_will},
         false},
        {"other options are refused politely",
         {{k_tn_will, 24}, {k_tn_do, 31}, {k_tn_wont, 24}, {k_tn_dont, 31}},
         {k_tn_dont, k_tn_wont, 0, 0},
         false},
        {"COM-PORT-OPTION agreed the other way", {{k_tn_do, k_tn_com_port}}, {k_tn_will}, true},
    };
    for (const row &r : rows) {
        bool com_port = false;
        EXPECT_EQ(answers(r.sequence, &com_port), r.want) << r.name;
        EXPECT_EQ(com_port, r.com_port) << r.name;
    }
}

TEST(Options, AFloodGetsNoMoreAnswersThanRequests)
{
    auto count = [](const std::vector<request> &flood) {
        size_t answered = 0;
        for (uint8_t a : answers(flood))
            answered += a != 0;
        return answered;
    };
    // WONT turns BINARY off (the first only refuses our own request), WILL
    // on again: one answer per change, none for the request that agreed.
    std::vector<request> toggling;
    for (int i = 0; i < 10000; ++i)
        toggling.push_back({uint8_t(i % 2 ? k_tn_will : k_tn_wont), k_tn_binary});
    EXPECT_EQ(count(toggling), toggling.size() - 1);
    // The same request again and again changes nothing after the first.
    EXPECT_EQ(count(std::vector<request>(10000, request{k_tn_will, k_tn_sga})), 0u);
    EXPECT_EQ(count(std::vector<request>(10000, request{k_tn_dont, k_tn_echo})), 0u);
    // A refused option is refused each time it is asked for, never more.
    EXPECT_EQ(count(std::vector<request>(10000, request{k_tn_do, 24})), 10000u);
}

} // namespace
