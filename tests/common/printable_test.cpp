// Printable copies of outside text: control bytes, escape sequences and
// bytes from 0x80 up never reach a line, and the copy always fits.
#include <gtest/gtest.h>

#include <string>

#include "common/printable.h"

namespace {

struct printable_case {
    std::string in;
    size_t size;
    std::string out;
};

TEST(Printable, OnlyPrintableAsciiFitsAndIsTerminated)
{
    const printable_case cases[] = {
        {"https://device.example:8443", 64, "https://device.example:8443"},
        {"\x1b]0;owned\x07", 64, "?]0;owned?"},
        {"a\r\nb\tc", 64, "a??b?c"},
        {std::string("nul\0inside", 10), 64, "nul?inside"},
        {"caf\xc3\xa9", 64, "caf??"},
        {"~ and \x7f", 64, "~ and ?"},
        {"cut here", 4, "cut"},
        {"anything", 1, ""},
        {"", 8, ""},
    };
    for (const printable_case &tc : cases) {
        std::string out(tc.size, 'X');
        printable_copy(tc.in.data(), tc.in.size(), out.data(), tc.size);
        EXPECT_EQ(std::string(out.c_str()), tc.out) << tc.in;
    }
}

} // namespace
