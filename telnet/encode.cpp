// Telnet encoding. Escaping copies runs between 0xFF bytes with memcpy,
// so data with few of them costs about a copy.
#include "telnet/encode.h"

#include <cstring>

#include "telnet/protocol.h"

size_t tn_plain_prefix(const uint8_t *data, size_t n)
{
    const void *found = memchr(data, k_tn_iac, n);
    return found ? size_t(static_cast<const uint8_t *>(found) - data) : n;
}

size_t tn_escape(const uint8_t *in, size_t n, uint8_t *out, size_t room, size_t *used)
{
    size_t r = 0, w = 0;
    while (r < n && w < room) {
        size_t run = tn_plain_prefix(in + r, n - r);
        if (run > room - w)
            run = room - w;
        memcpy(out + w, in + r, run);
        r += run;
        w += run;
        if (r == n || in[r] != k_tn_iac || room - w < 2)
            break;
        out[w++] = k_tn_iac;
        out[w++] = k_tn_iac;
        ++r;
    }
    *used = r;
    return w;
}

size_t cpo_message(uint8_t *out, uint8_t command, const uint8_t *value, size_t n)
{
    size_t w = 0;
    out[w++] = k_tn_iac;
    out[w++] = k_tn_sb;
    out[w++] = k_tn_com_port;
    out[w++] = command;
    if (n > k_cpo_value_max)
        n = k_cpo_value_max;
    size_t used = 0;
    w += tn_escape(value, n, out + w, 2 * n, &used);
    out[w++] = k_tn_iac;
    out[w++] = k_tn_se;
    return w;
}

size_t cpo_message_byte(uint8_t *out, uint8_t command, uint8_t value)
{
    return cpo_message(out, command, &value, 1);
}

size_t cpo_message_baud(uint8_t *out, uint8_t command, uint32_t baud)
{
    const uint8_t value[4] = {uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8),
                              uint8_t(baud)};
    return cpo_message(out, command, value, sizeof value);
}
