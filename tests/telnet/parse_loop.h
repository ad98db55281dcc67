// A receive path in miniature for the parser tests and its fuzz target: a
// stream goes through the parser in reads of given sizes, each read parsed
// in place in a buffer of exactly its size (where a sanitizer sees any
// access past it), and what comes out is written down as events, the data
// of neighbouring steps joined as the serial side would see it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "telnet/parser.h"

struct tn_event {
    enum kind_t { data, negotiation, subnegotiation, command, fault } kind;
    std::string bytes; // data, or a subnegotiation's bytes
    uint8_t a = 0, b = 0; // verb and option, command code, or the fault
    bool operator==(const tn_event &) const = default;
};

class tn_parse_loop {
public:
    // Parses one read of the stream's bytes; returns false when a step
    // broke the parser's contract (used past the input, no progress, data
    // outside the read).
    bool read(const uint8_t *p, size_t n)
    {
        std::vector<uint8_t> buffer(p, p + n);
        uint8_t *in = buffer.data();
        size_t left = n;
        while (left > 0) {
            tn_step s = tn_parse(parser, in, left);
            if (s.used > left || (s.used == 0 && s.what != tn_step::fault))
                return false;
            if (s.what == tn_step::data && (s.at < in || s.at + s.size > in + s.used || !s.size))
                return false;
            take(s);
            in += s.used;
            left -= s.used;
        }
        return true;
    }

    // Feeds the whole stream in reads of the given sizes, cycling through
    // them (one read when there are none).
    bool feed(const std::string &stream, const std::vector<size_t> &reads)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(stream.data());
        size_t at = 0, k = 0;
        while (at < stream.size()) {
            size_t want = reads.empty() ? stream.size() : reads[k++ % reads.size()];
            want = want > stream.size() - at ? stream.size() - at : want;
            if (!read(p + at, want))
                return false;
            at += want;
        }
        return true;
    }

    tn_parser parser;
    std::vector<tn_event> out;

private:
    void take(const tn_step &s)
    {
        switch (s.what) {
        case tn_step::data:
            if (!out.empty() && out.back().kind == tn_event::data)
                out.back().bytes.append(reinterpret_cast<const char *>(s.at), s.size);
            else
                out.push_back({tn_event::data, std::string(reinterpret_cast<const char *>(s.at), s.size)});
            break;
        case tn_step::negotiation:
            out.push_back({tn_event::negotiation, {}, s.verb, s.option});
            break;
        case tn_step::subnegotiation:
            out.push_back({tn_event::subnegotiation,
                           std::string(reinterpret_cast<const char *>(s.sub), s.size)});
            break;
        case tn_step::command:
            out.push_back({tn_event::command, {}, s.code});
            break;
        case tn_step::fault:
            out.push_back({tn_event::fault, {}, uint8_t(s.why)});
            break;
        case tn_step::need_more:
            break;
        }
    }
};
