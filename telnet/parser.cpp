// The Telnet parser. Data runs are found with memchr and moved back over
// the dropped IAC bytes once, so a receive that holds no IAC costs one scan;
// commands are taken one byte of state at a time, so a command cut between
// two receives at any byte parses as if it had come whole.
#include "telnet/parser.h"

#include <cstring>

#include "telnet/protocol.h"

namespace {

bool is_verb(uint8_t b)
{
    return b == k_tn_will || b == k_tn_wont || b == k_tn_do || b == k_tn_dont;
}

tn_step step_of(tn_step::what_t what, size_t used)
{
    tn_step s;
    s.what = what;
    s.used = used;
    return s;
}

tn_step fault_of(tn_fault fault, size_t used)
{
    tn_step s = step_of(tn_step::fault, used);
    s.why = fault;
    return s;
}

// A run of data from in[0]: IAC IAC pairs become one 0xFF, compacted in
// place; the run stops before any other command (or takes a last lone IAC
// into the parser's state).
tn_step data_run(tn_parser &p, uint8_t *in, size_t n)
{
    size_t r = 0, w = 0;
    while (r < n) {
        const void *found = memchr(in + r, k_tn_iac, n - r);
        size_t end = found ? size_t(static_cast<const uint8_t *>(found) - in) : n;
        if (w != r)
            memmove(in + w, in + r, end - r);
        w += end - r;
        r = end;
        if (r == n)
            break;
        if (r + 1 == n) { // the IAC ends the input: its command comes later
            p.state = tn_parser::iac;
            r = n;
            break;
        }
        if (in[r + 1] != k_tn_iac)
            break; // a command: the next call takes it
        in[w++] = k_tn_iac;
        r += 2;
    }
    tn_step s = step_of(w ? tn_step::data : tn_step::need_more, r);
    s.size = w;
    return s;
}

// The byte that follows an IAC outside a subnegotiation.
tn_step after_iac(tn_parser &p, uint8_t b)
{
    p.state = tn_parser::data;
    if (b == k_tn_iac) { // a doubled IAC cut by a receive: one data byte
        tn_step s = step_of(tn_step::data, 1);
        s.size = 1;
        return s;
    }
    if (is_verb(b)) {
        p.state = tn_parser::verb;
        p.pending_verb = b;
        return step_of(tn_step::need_more, 1);
    }
    if (b == k_tn_sb) {
        p.state = tn_parser::sub;
        p.sub_size = 0;
        p.overflow = false;
        return step_of(tn_step::need_more, 1);
    }
    if (b == k_tn_se)
        return fault_of(tn_fault::stray_se, 1);
    tn_step s = step_of(tn_step::command, 1);
    s.code = b;
    return s;
}

// Keeps a subnegotiation byte. The first byte past the bound is a fault,
// said at once (a subnegotiation that never ends must not swallow the
// stream unnoticed); the rest of it is read on to its IAC SE and dropped.
bool keep_sub_byte(tn_parser &p, uint8_t b)
{
    if (p.sub_size < k_tn_sub_max) {
        p.sub_bytes[p.sub_size++] = b;
        return true;
    }
    bool first = !p.overflow;
    p.overflow = true;
    return !first;
}

// Bytes inside a subnegotiation, up to the next IAC.
tn_step sub_bytes(tn_parser &p, const uint8_t *in, size_t n)
{
    size_t i = 0;
    for (; i < n && in[i] != k_tn_iac; ++i)
        if (!keep_sub_byte(p, in[i]))
            return fault_of(tn_fault::sub_too_long, i + 1);
    if (i < n) {
        p.state = tn_parser::sub_iac;
        ++i;
    }
    return step_of(tn_step::need_more, i);
}

// The byte that follows an IAC inside a subnegotiation.
tn_step after_sub_iac(tn_parser &p, uint8_t b)
{
    if (b == k_tn_iac) {
        p.state = tn_parser::sub;
        if (!keep_sub_byte(p, k_tn_iac))
            return fault_of(tn_fault::sub_too_long, 1);
        return step_of(tn_step::need_more, 1);
    }
    if (b != k_tn_se) {
        // The subnegotiation is lost; b is taken as the command it starts.
        p.state = tn_parser::iac;
        return fault_of(tn_fault::sub_cut, 0);
    }
    p.state = tn_parser::data;
    if (p.overflow)
        return step_of(tn_step::need_more, 1); // said when it overflowed
    tn_step s = step_of(tn_step::subnegotiation, 1);
    s.sub = p.sub_bytes;
    s.size = p.sub_size;
    return s;
}

// One step from in[0]; need_more when it took bytes without anything to
// report.
tn_step one_step(tn_parser &p, uint8_t *in, size_t n)
{
    switch (p.state) {
    case tn_parser::data:
        if (in[0] != k_tn_iac || (n > 1 && in[1] == k_tn_iac))
            return data_run(p, in, n);
        p.state = tn_parser::iac;
        return step_of(tn_step::need_more, 1);
    case tn_parser::iac:
        return after_iac(p, in[0]);
    case tn_parser::verb: {
        p.state = tn_parser::data;
        tn_step s = step_of(tn_step::negotiation, 1);
        s.verb = p.pending_verb;
        s.option = in[0];
        return s;
    }
    case tn_parser::sub:
        return sub_bytes(p, in, n);
    case tn_parser::sub_iac:
        return after_sub_iac(p, in[0]);
    }
    return step_of(tn_step::need_more, n);
}

} // namespace

tn_step tn_parse(tn_parser &p, uint8_t *in, size_t n)
{
    size_t used = 0;
    while (used < n) {
        tn_step s = one_step(p, in + used, n - used);
        if (s.what == tn_step::data)
            s.at = in + used;
        s.used += used;
        if (s.what != tn_step::need_more)
            return s;
        used = s.used;
    }
    return step_of(tn_step::need_more, used);
}
