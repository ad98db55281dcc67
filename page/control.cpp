// Control messages: a reader for the small, flat JSON objects the page
// sends (strict: only what the page's own script writes is taken), the
// check of each field against its limits, and the bridge's answers.
#include "page/control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using std::string_view;

constexpr size_t k_max_fields = 8;
// Ten digits hold every 32-bit number.
constexpr size_t k_max_digits = 10;

struct json_value {
    enum type_t { text_type, number_type, flag_type } type = text_type;
    string_view text;  // a string's characters
    uint64_t number = 0;
    bool flag = false;
};

struct json_field {
    string_view name;
    json_value value;
};

struct json_object {
    json_field fields[k_max_fields];
    size_t count = 0;

    const json_value *find(string_view name) const
    {
        for (size_t i = 0; i < count; ++i)
            if (fields[i].name == name)
                return &fields[i].value;
        return nullptr;
    }
};

// A reader over the text of one message; every step checks the bytes it
// looks at, so none reads past the end.
class json_reader {
public:
    explicit json_reader(string_view text) : s(text) {}

    bool object(json_object *out)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return at_end();
        do {
            if (out->count == k_max_fields)
                return false;
            json_field &f = out->fields[out->count];
            if (!string(&f.name) || !take(':') || !value(&f.value) || out->find(f.name))
                return false;
            out->count++;
        } while (take(','));
        return take('}') && at_end();
    }

private:
    string_view s;
    size_t i = 0;

    void blanks()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
            ++i;
    }

    bool take(char c)
    {
        blanks();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }

    bool at_end()
    {
        blanks();
        return i == s.size();
    }

    bool word(string_view w)
    {
        if (s.substr(i, w.size()) != w)
            return false;
        i += w.size();
        return true;
    }

    // Printable ASCII between quotes; escapes are not taken.
    bool string(string_view *out)
    {
        if (!take('"'))
            return false;
        size_t start = i;
        while (i < s.size() && s[i] != '"') {
            if (s[i] < 0x20 || s[i] > 0x7E || s[i] == '\\')
                return false;
            ++i;
        }
        if (i == s.size())
            return false;
        *out = s.substr(start, i - start);
        ++i;
        return true;
    }

    bool number(uint64_t *out)
    {
        size_t start = i;
        uint64_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < k_max_digits)
            v = v * 10 + uint64_t(s[i++] - '0');
        bool digit_follows = i < s.size() && s[i] >= '0' && s[i] <= '9';
        // No leading zero, as JSON has it, and no more digits than fit.
        if (i == start || digit_follows || (s[start] == '0' && i - start > 1))
            return false;
        *out = v;
        return true;
    }

    bool value(json_value *v)
    {
        blanks();
        if (i < s.size() && s[i] == '"') {
            v->type = json_value::text_type;
            return string(&v->text);
        }
        v->type = json_value::flag_type;
        v->flag = word("true");
        if (v->flag || word("false"))
            return true;
        v->type = json_value::number_type;
        return number(&v->number);
    }
};

control_request refused(const char *why)
{
    control_request r;
    r.why = why;
    return r;
}

// "8N1", "7E1.5", "5O2": data bits, parity letter, stop bits.
bool read_framing(string_view f, line_settings *line)
{
    static constexpr string_view parities = "NOEMS";
    if (f.size() < 3 || f[0] < '5' || f[0] > '8')
        return false;
    size_t parity = parities.find(f[1]);
    if (parity == string_view::npos)
        return false;
    string_view stop = f.substr(2);
    int8_t code = stop == "1" ? 0 : stop == "1.5" ? 1 : stop == "2" ? 2 : -1;
    if (code < 0)
        return false;
    line->data_bits = uint8_t(f[0] - '0');
    line->parity = int8_t(parity);
    line->stop_bits = code;
    return true;
}

// A field that is true or false into *to; why when it is something else.
const char *read_flag(const json_value *v, int8_t *to, const char *why)
{
    if (!v)
        return nullptr;
    if (v->type != json_value::flag_type)
        return why;
    *to = v->flag ? 1 : 0;
    return nullptr;
}

const char *read_line_numbers(const json_object &o, line_settings *line)
{
    if (const json_value *v = o.find("baud")) {
        if (v->type != json_value::number_type || v->number < k_control_baud_min ||
            v->number > k_control_baud_max)
            return "baud must be a whole number from 50 to 16000000";
        line->baud = uint32_t(v->number);
    }
    if (const json_value *v = o.find("break")) {
        if (v->type != json_value::number_type || v->number < 1 || v->number > k_control_break_max_ms)
            return "break must be a whole number of milliseconds from 1 to 5000";
        line->break_ms = uint32_t(v->number);
    }
    return nullptr;
}

control_request read_line(const json_object &o)
{
    static constexpr string_view names[] = {"type", "baud", "framing", "dtr", "rts", "break"};
    for (size_t i = 0; i < o.count; ++i) {
        bool known = false;
        for (string_view n : names)
            known = known || o.fields[i].name == n;
        if (!known)
            return refused("a line message has no such field");
    }
    control_request r;
    r.kind = control_kind::line;
    if (const char *why = read_line_numbers(o, &r.line))
        return refused(why);
    if (const json_value *v = o.find("framing"))
        if (v->type != json_value::text_type || !read_framing(v->text, &r.line))
            return refused("framing must be like 8N1: 5 to 8 data bits, N, O, E, M or S, "
                           "1, 1.5 or 2 stop bits");
    if (const char *why = read_flag(o.find("dtr"), &r.line.dtr, "dtr must be true or false"))
        return refused(why);
    if (const char *why = read_flag(o.find("rts"), &r.line.rts, "rts must be true or false"))
        return refused(why);
    if (r.line.empty())
        return refused("a line message must change something");
    return r;
}

// The characters of text (up to its terminator or length) that may stand
// in a JSON string as they are, at most room of them.
size_t copy_plain(char *out, size_t room, string_view text)
{
    size_t n = 0;
    for (char c : text)
        if (n < room && c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            out[n++] = c;
    return n;
}

uint64_t fitted(int n, uint64_t size)
{
    return n < 0 || uint64_t(n) >= size ? 0 : uint64_t(n);
}

} // namespace

bool line_settings::empty() const
{
    return baud == 0 && data_bits == 0 && parity < 0 && stop_bits < 0 && dtr < 0 && rts < 0 &&
           break_ms == 0;
}

control_request read_control(const uint8_t *text, uint64_t n)
{
    json_object o;
    json_reader reader(string_view(reinterpret_cast<const char *>(text), size_t(n)));
    if (!reader.object(&o))
        return refused("not a JSON object of names with strings, whole numbers, true or false, "
                       "each name once");
    const json_value *type = o.find("type");
    if (!type || type->type != json_value::text_type)
        return refused("no type");
    if (type->text == "status") {
        if (o.count != 1)
            return refused("a status message has no other field");
        control_request r;
        r.kind = control_kind::status;
        return r;
    }
    if (type->text == "line")
        return read_line(o);
    return refused("unknown type");
}

void control_reader::add(const uint8_t *piece, uint64_t n)
{
    if (size < k_control_max) {
        uint64_t room = k_control_max - size;
        memcpy(text + size, piece, size_t(n < room ? n : room));
    }
    size += n;
}

control_request control_reader::finish()
{
    uint64_t n = size;
    size = 0;
    if (n > k_control_max)
        return refused("a control message is longer than 256 bytes");
    return read_control(text, n);
}

uint64_t write_status(char *out, uint64_t size, const char *settings, bool settable,
                      modem_outputs lines)
{
    // "115200 8N1": the rate, a blank, the framing; only characters that
    // need no escape are copied.
    char baud[16] = {}, framing[16] = {};
    const char *blank = settings ? strchr(settings, ' ') : nullptr;
    bool tty = blank != nullptr;
    if (tty) {
        copy_plain(baud, sizeof baud - 1, string_view(settings, size_t(blank - settings)));
        copy_plain(framing, sizeof framing - 1, blank + 1);
    }
    unsigned long rate = strtoul(baud, nullptr, 10);
    int n = snprintf(out, size_t(size),
                     "{\"type\":\"status\",\"tty\":%s,\"settings\":\"%s%s%s\",\"baud\":%lu,"
                     "\"framing\":\"%s\",\"settable\":%s,\"dtr\":%s,\"rts\":%s}",
                     tty ? "true" : "false", baud, tty ? " " : "", framing, rate, framing,
                     tty && settable ? "true" : "false", lines.dtr ? "true" : "false",
                     lines.rts ? "true" : "false");
    return fitted(n, size);
}

uint64_t write_error(char *out, uint64_t size, const char *why)
{
    char reason[k_control_max] = {};
    copy_plain(reason, sizeof reason - 1, why ? why : "");
    return fitted(snprintf(out, size_t(size), "{\"type\":\"error\",\"error\":\"%s\"}", reason),
                  size);
}

uint64_t describe_line(char *out, uint64_t size, const line_settings &line)
{
    static const char parities[] = "NOEMS";
    static const char *const stops[] = {"1", "1.5", "2"};
    char part[5][32] = {};
    if (line.baud)
        snprintf(part[0], sizeof part[0], " %u", line.baud);
    if (line.data_bits)
        snprintf(part[1], sizeof part[1], " %u%c%s", unsigned(line.data_bits),
                 parities[line.parity < 0 ? 0 : line.parity],
                 stops[line.stop_bits < 0 ? 0 : line.stop_bits]);
    if (line.dtr >= 0)
        snprintf(part[2], sizeof part[2], " dtr=%d", int(line.dtr));
    if (line.rts >= 0)
        snprintf(part[3], sizeof part[3], " rts=%d", int(line.rts));
    if (line.break_ms)
        snprintf(part[4], sizeof part[4], " break=%ums", line.break_ms);
    int n = snprintf(out, size_t(size), "%s%s%s%s%s", part[0], part[1], part[2], part[3],
                     part[4]);
    // Without the blank in front of the first part.
    uint64_t len = fitted(n, size);
    if (len > 0) {
        memmove(out, out + 1, size_t(len));
        len--;
    }
    return len;
}
