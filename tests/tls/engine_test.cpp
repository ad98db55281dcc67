// The engine's buffer handling on bare memory BIOs: the space lent behind
// the unread input for a direct receive, with and without reads by the
// library while it is lent, and the output taken out and forgotten.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <string>

#include "tls/engine.h"

namespace {

struct mem_bio {
    BIO *b = BIO_new(BIO_s_mem());
    ~mem_bio() { BIO_free(b); }
    std::string read_all()
    {
        std::string out(size_t(BIO_ctrl_pending(b)), '\0');
        if (!out.empty())
            BIO_read(b, out.data(), int(out.size()));
        return out;
    }
};

// Receives text into the lent space as a socket would.
void receive_into(const tls_input_space &space, const std::string &text)
{
    ASSERT_LE(text.size(), space.size);
    text.copy(reinterpret_cast<char *>(space.p), text.size());
}

struct lend_case {
    const char *name;
    std::string before;      // input put in before the lending
    size_t read_before;      // of which the library read this much first
    size_t read_while_lent;  // and this much while the space was lent
    std::string received;
};

class InputLend : public testing::TestWithParam<lend_case> {};

TEST_P(InputLend, ReceivedBytesFollowTheUnreadInput)
{
    const lend_case &k = GetParam();
    mem_bio in;
    tls_input_put(in.b, k.before.data(), k.before.size());
    std::string skipped(k.read_before + k.read_while_lent, '\0');
    BIO_read(in.b, skipped.data(), int(k.read_before));
    tls_input_space space;
    ASSERT_TRUE(tls_input_lend(in.b, 1, &space));
    EXPECT_EQ(space.held, k.before.size() - k.read_before);
    EXPECT_GE(space.size, k_tls_input_room);
    if (k.read_while_lent)
        BIO_read(in.b, skipped.data(), int(k.read_while_lent));
    receive_into(space, k.received);
    tls_input_commit(in.b, space, k.received.size());
    EXPECT_EQ(in.read_all(), k.before.substr(k.read_before + k.read_while_lent) + k.received);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputLend,
    testing::Values(lend_case{"Empty", "", 0, 0, "record"},
                    lend_case{"BehindUnreadInput", "header", 0, 0, " and body"},
                    lend_case{"AfterPartOfTheInputWasRead", "abcdefghij", 4, 0, "KLM"},
                    lend_case{"LibraryReadWhileLent", "abcdefghij", 2, 5, "KLM"},
                    lend_case{"LibraryReadAllWhileLent", "abcdefghij", 0, 10, "KLM"}),
    [](const testing::TestParamInfo<lend_case> &info) { return info.param.name; });

TEST(InputLendSize, HoldsWhatTheCallerStillWants)
{
    mem_bio in;
    tls_input_space space;
    ASSERT_TRUE(tls_input_lend(in.b, 1u << 20, &space));
    EXPECT_GE(space.size, 1u << 20);
    std::string big(1u << 20, 'x');
    receive_into(space, big);
    tls_input_commit(in.b, space, big.size());
    EXPECT_EQ(in.read_all(), big);
}

TEST(InputLendSize, ALentSpaceStaysAfterTheBufferGrew)
{
    mem_bio in;
    std::string first(30000, 'a');
    tls_input_put(in.b, first.data(), first.size());
    tls_input_space space;
    ASSERT_TRUE(tls_input_lend(in.b, 100, &space));
    EXPECT_EQ(space.held, first.size());
    EXPECT_GE(space.size, k_tls_input_room);
    receive_into(space, "tail");
    tls_input_commit(in.b, space, 4);
    EXPECT_EQ(in.read_all(), first + "tail");
}

TEST(Output, IsTakenFromTheStartAndForgotten)
{
    mem_bio out;
    BIO_write(out.b, "first flight", 12);
    BUF_MEM *buf = tls_output(out.b);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf->data, buf->length), "first flight");
    tls_output_clear(out.b, buf);
    EXPECT_EQ(BIO_ctrl_pending(out.b), 0u);
    BIO_write(out.b, "next", 4);
    EXPECT_EQ(out.read_all(), "next");
}

} // namespace
