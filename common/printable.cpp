// Printable copies of outside text.
#include "common/printable.h"

char *printable_copy(const char *in, size_t n, char *out, size_t size)
{
    size_t k = 0;
    for (; k < n && k + 1 < size; ++k) {
        unsigned char c = static_cast<unsigned char>(in[k]);
        out[k] = c >= 0x20 && c <= 0x7e ? char(c) : '?';
    }
    out[k] = '\0';
    return out;
}
