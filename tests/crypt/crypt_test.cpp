// The hash service: digests of known vectors through OpenSSL, the life cycle
// of the record (init over init, release over release), and the reports of
// an algorithm the default provider lacks and of calls out of order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "crypt/crypt.h"

namespace {

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The digest of text in one call, as hex; empty when a step failed.
std::string digest(K_CRYPT &c, uint32_t alg, const std::string &text)
{
    if (c.init(alg) != 0 || c.hash(0, text.data(), text.size()) != 0 || c.finish() != 0)
        return "";
    return hex(c.txt_hashes[0], c.txt_length);
}

bool is_zero(const K_CRYPT &c)
{
    return c.all_length == 0 && !c.ctx && !c.h_prov && !c.cb_ready && c.alg_id == 0 && !c.txt_hashes &&
           c.txt_length == 0 && c.count == 0;
}

struct vector_case {
    const char *name;
    uint32_t alg;
    const char *text;
    uint32_t length;
    const char *digest;
};

// FIPS 180 and RFC 1321 test vectors.
const vector_case vectors[] = {
    {"Md5Empty", 2, "", 16, "d41d8cd98f00b204e9800998ecf8427e"},
    {"Md5Abc", 2, "abc", 16, "900150983cd24fb0d6963f7d28e17f72"},
    {"Md5Alphabet", 2, "abcdefghijklmnopqrstuvwxyz", 16, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Sha1Empty", 3, "", 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Sha1Abc", 3, "abc", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1TwoBlocks", 3, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 20,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha256Abc", 4, "abc", 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha384Abc", 5, "abc", 48,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"Sha512Abc", 6, "abc", 64,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

void PrintTo(const vector_case &c, std::ostream *os) { *os << c.name; }

class KnownVector : public testing::TestWithParam<vector_case> {};

TEST_P(KnownVector, DigestMatches)
{
    const vector_case &tc = GetParam();
    K_CRYPT c;
    EXPECT_EQ(digest(c, tc.alg, tc.text), tc.digest);
    EXPECT_EQ(c.txt_length, tc.length);
    EXPECT_EQ(c.alg_id, tc.alg);
    EXPECT_EQ(c.count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Crypt, KnownVector, testing::ValuesIn(vectors),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Crypt, TableNamesTheDigests)
{
    EXPECT_STREQ(K_CRYPT_ALG_ID[k_crypt_md5], "MD5");
    EXPECT_STREQ(K_CRYPT_ALG_ID[k_crypt_sha1], "SHA1");
    EXPECT_STREQ(K_CRYPT_ALG_ID[0], "MD2");
    EXPECT_STREQ(K_CRYPT_ALG_ID[6], "SHA512");
}

TEST(Crypt, PiecesGiveTheDigestOfTheWhole)
{
    K_CRYPT c;
    ASSERT_EQ(c.init(k_crypt_sha1), 0u);
    ASSERT_TRUE(c.cb_ready);
    for (const char *piece : {"abcdbcdecdefdefgefgh", "", "fghighijhijkijkljklmklmnlmnomnopnopq"})
        ASSERT_EQ(c.hash(0, piece, strlen(piece)), 0u);
    ASSERT_EQ(c.finish(), 0u);
    EXPECT_EQ(hex(c.txt_hashes[0], c.txt_length), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Crypt, FinishStartsTheContextOver)
{
    K_CRYPT c;
    ASSERT_EQ(digest(c, k_crypt_md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(c.hash(0, "abc", 3), 0u);
    ASSERT_EQ(c.finish(), 0u);
    EXPECT_EQ(hex(c.txt_hashes[0], c.txt_length), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Crypt, InitOverInitStartsAfresh)
{
    K_CRYPT c;
    ASSERT_EQ(c.init(k_crypt_md5), 0u);
    ASSERT_EQ(c.hash(0, "stale bytes", 11), 0u);
    // The second init releases the first state: no stale bytes, new algorithm.
    EXPECT_EQ(digest(c, k_crypt_sha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(c.txt_length, 20u);
    // One allocation: pointers, context pointers, one digest buffer.
    EXPECT_EQ(c.all_length, sizeof(uint8_t *) + sizeof(void *) + 20);
}

TEST(Crypt, ReleaseZeroesAndMayRepeat)
{
    K_CRYPT c;
    c.release(); // on a zero record
    EXPECT_TRUE(is_zero(c));
    ASSERT_EQ(c.init(k_crypt_sha1), 0u);
    c.release();
    EXPECT_TRUE(is_zero(c));
    c.release();
    EXPECT_TRUE(is_zero(c));
}

TEST(Crypt, SessionsKeepTheirOwnState)
{
    K_CRYPT a, b;
    ASSERT_EQ(a.init(k_crypt_sha1), 0u);
    ASSERT_EQ(b.init(k_crypt_sha1), 0u);
    ASSERT_EQ(a.hash(0, "a", 1), 0u);
    ASSERT_EQ(b.hash(0, "xyz", 3), 0u);
    ASSERT_EQ(a.hash(0, "bc", 2), 0u);
    ASSERT_EQ(a.finish(), 0u);
    ASSERT_EQ(b.finish(), 0u);
    EXPECT_EQ(hex(a.txt_hashes[0], 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(b.txt_hashes[0], 20), "66b27417d37e024c46526c2f6d358a754fc552f3");
}

// The report of a failed step: its label line and the error line.
struct failure_case {
    const char *name;
    uint32_t alg;
};

const failure_case missing[] = {{"Md2", 0}, {"Md4", 1}};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class MissingAlgorithm : public testing::TestWithParam<failure_case> {};

TEST_P(MissingAlgorithm, InitFailsWithItsReport)
{
    K_CRYPT c;
    testing::internal::CaptureStdout();
    uint32_t code = c.init(GetParam().alg);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(code, 0u);
    EXPECT_FALSE(c.cb_ready);
    EXPECT_EQ(out, "BCryptOpenAlgorithmProvider(&h_prov, K_CRYPT_ALG_ID[alg_id], NULL, flags)\n"
                   "   ^ERROR: " + std::to_string(code) + ", unsupported\n");
    // Nothing was made: hashing is refused and release has nothing to free.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.hash(0, "abc", 3), static_cast<uint32_t>(EINVAL));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.txt_hashes, nullptr);
    c.release();
    EXPECT_TRUE(is_zero(c));
}

INSTANTIATE_TEST_SUITE_P(Crypt, MissingAlgorithm, testing::ValuesIn(missing),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Crypt, AlgorithmOutsideTheTableIsRefused)
{
    K_CRYPT c;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.init(k_crypt_alg_count), static_cast<uint32_t>(EINVAL));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("BCryptOpenAlgorithmProvider(&h_prov, K_CRYPT_ALG_ID[alg_id], NULL, flags)\n", 0), 0u);
    EXPECT_TRUE(is_zero(c));
}

TEST(Crypt, HashAndFinishNeedAReadyRecord)
{
    K_CRYPT c;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.hash(0, "abc", 3), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(c.finish(), static_cast<uint32_t>(EINVAL));
    ASSERT_EQ(c.init(k_crypt_md5), 0u);
    EXPECT_EQ(c.hash(1, "abc", 3), static_cast<uint32_t>(EINVAL)); // one context only
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "BCryptHashData(ctx[index], data, (ULONG)length, 0)\n"
                   "   ^ERROR: " + std::to_string(EINVAL) + ", " + strerror(EINVAL) + "\n"
                   "BCryptFinishHash(ctx[i], txt_hashes[i], txt_length, 0)\n"
                   "   ^ERROR: " + std::to_string(EINVAL) + ", " + strerror(EINVAL) + "\n"
                   "BCryptHashData(ctx[index], data, (ULONG)length, 0)\n"
                   "   ^ERROR: " + std::to_string(EINVAL) + ", " + strerror(EINVAL) + "\n");
    // The failed calls left the ready record as it was.
    EXPECT_EQ(c.hash(0, "abc", 3), 0u);
    EXPECT_EQ(c.finish(), 0u);
    EXPECT_EQ(hex(c.txt_hashes[0], 16), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
