// Text from outside (a client's Origin header, a certificate's subject) as
// it may go into a line: printable ASCII only, so that no control byte or
// escape sequence reaches the terminal or the log.
#pragma once
#include <cstddef>

// Copies the n bytes at in to out (size bytes, size > 0), each byte outside
// 0x20..0x7E written as '?', cut to size - 1 bytes and terminated. Returns
// out.
char *printable_copy(const char *in, size_t n, char *out, size_t size);
