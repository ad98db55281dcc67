// Option negotiation. A request for a state the option is already in gets
// no answer, and an answer to our own request gets none either: that is
// what keeps a flood of negotiations from growing into a flood of replies
// (each request gets at most one reply of three bytes).
#include "telnet/options.h"

#include <initializer_list>

#include "telnet/protocol.h"

namespace {

// The slot of an option the server agrees to, or -1.
int slot_of(uint8_t option)
{
    switch (option) {
    case k_tn_binary: return 0;
    case k_tn_sga: return 1;
    case k_tn_com_port: return 2;
    default: return -1;
    }
}

// One side of an option, moved by the client's yes (WILL or DO) or no
// (WONT or DONT): returns the verb that answers it, agree or refuse, 0 when
// it needs no answer (no change, or the answer to our own request).
uint8_t move_side(tn_side &side, bool yes, uint8_t agree, uint8_t refuse)
{
    tn_side wanted = yes ? tn_side::yes : tn_side::no;
    if (side == wanted)
        return 0;
    bool asked = side == tn_side::want_yes;
    side = wanted;
    return asked ? 0 : yes ? agree : refuse;
}

size_t put(uint8_t *out, uint8_t verb, uint8_t option)
{
    out[0] = k_tn_iac;
    out[1] = verb;
    out[2] = option;
    return 3;
}

} // namespace

size_t tn_open(tn_options &o, uint8_t *out)
{
    o = tn_options{};
    size_t n = 0;
    for (uint8_t option : {k_tn_binary, k_tn_sga}) {
        int i = slot_of(option);
        o.us[i] = o.him[i] = tn_side::want_yes;
        n += put(out + n, k_tn_will, option);
        n += put(out + n, k_tn_do, option);
    }
    o.him[slot_of(k_tn_com_port)] = tn_side::want_yes;
    n += put(out + n, k_tn_do, k_tn_com_port);
    return n;
}

uint8_t tn_negotiate(tn_options &o, uint8_t verb, uint8_t option)
{
    int i = slot_of(option);
    bool yes = verb == k_tn_will || verb == k_tn_do;
    if (i < 0) // refused: only a request to start it needs an answer
        return verb == k_tn_will ? k_tn_dont : verb == k_tn_do ? k_tn_wont : 0;
    if (verb == k_tn_will || verb == k_tn_wont) // the client's side
        return move_side(o.him[i], yes, k_tn_do, k_tn_dont);
    return move_side(o.us[i], yes, k_tn_will, k_tn_wont);
}

bool tn_com_port(const tn_options &o)
{
    int i = slot_of(k_tn_com_port);
    return o.us[i] == tn_side::yes || o.him[i] == tn_side::yes;
}
