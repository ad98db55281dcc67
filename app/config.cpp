// The command-line scan. It never fails: unknown letters are skipped, bad
// numbers read as numbers all the same, and out-of-range values are corrected
// after the scan. Nothing of that is silent: every argument that is not read
// as it was written gets a correction line saying how it was read.
#include "app/config.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/printable.h"
#include "net/address.h"
#include "serial/com.h"

int32_t read_number(const char *text)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (*p++ == '-');
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > int64_t(INT32_MAX) + 1)
            break; // the clamp below gives the answer already
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

namespace {

// A correction line of the scan: "!! K_SOCKET::config()  what\n\n".
void correction(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void correction(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    con_printf("!! K_SOCKET::config()  %s\n\n", text);
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether text is a decimal integer as written (blanks around it, one sign,
// at least one digit and nothing else); *value receives it, saturated at
// the ends of the 64-bit range.
bool parse_decimal(const char *text, int64_t *value)
{
    const char *p = text;
    while (is_blank(*p))
        ++p;
    bool negative = (*p == '+' || *p == '-') && *p++ == '-';
    const char *digits = p;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (*p - '0');
    bool whole = p > digits;
    while (is_blank(*p))
        ++p;
    *value = negative ? -v : v;
    return whole && *p == '\0';
}

// Reads a number for a field of `bits` bits as the design reads it (atoi,
// then the low bits), saying so when the text is no number or does not fit.
uint32_t checked_number(const char *name, const char *text, unsigned bits)
{
    int32_t read = read_number(text);
    uint32_t kept = bits >= 32 ? uint32_t(read) : uint32_t(read) & ((1u << bits) - 1);
    int64_t value = 0;
    if (!parse_decimal(text, &value))
        correction("%s %s is not a number: read as %u", name, text, kept);
    else if (value < 0 || value != int64_t(kept))
        correction("%s %s does not fit: read as %u", name, text, kept);
    return kept;
}

bool ascii_iequal(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? char(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? char(*b + 32) : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

// -H and --honeypot, which the usage text lists, name a mode the bridge does
// not have: they change nothing, and one line says so.
void no_honeypot(const char *spelling)
{
    correction("%s changes nothing: there is no honeypot mode", spelling);
}

bool is_value_letter(char c) { return c && strchr("spcLfiIrByYSAGD", c) != nullptr; }

// Keeps a list argument of -A or -G; those past the room are counted only.
void keep_arg(const char **args, unsigned *count, const char *value)
{
    if (*count < k_list_args)
        args[*count] = value;
    ++*count;
}

// Calls take(entry, length) for each comma-separated entry of text.
template <class Take> void each_entry(const char *text, Take take)
{
    for (const char *p = text;;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        take(p, n);
        if (!comma)
            return;
        p = comma + 1;
    }
}

} // namespace

void k_config::set_text(char *field, const char *value)
{
    size_t n = strlen(value);
    if (n >= k_addr_text_size) {
        n = k_addr_text_size - 1;
        con_printf("!! K_SOCKET::config()  address text cut to %u characters: %.63s\n\n",
                   k_addr_text_size - 1, value);
    }
    memcpy(field, value, n);
    field[n] = '\0';
}

bool k_config::long_option(const char *name)
{
    struct entry {
        const char *name;
        void (*apply)(k_config &);
    };
    static const entry table[] = {
        {"echo", [](k_config &c) { c.echo = true; }},
        {"no-echo", [](k_config &c) { c.echo = false; }},
        {"test", [](k_config &c) { c.cb_test = true; }},
        {"listen", [](k_config &c) { c.listen = true; }},
        {"forward", [](k_config &c) { c.forward = true; }},
        {"no-forward", [](k_config &c) { c.forward = false; }},
        {"once", [](k_config &c) { c.print_once = true; }},
        {"print", [](k_config &c) { c.print = true; }},
        {"quiet", [](k_config &c) { c.messages = c.echo = c.print = false; }},
        {"verbose", [](k_config &c) { c.verbose = true; }},
        {"websocket", [](k_config &c) { c.websocket = true, c.websocket_mode = 0; }},
        {"text", [](k_config &c) { c.websocket = true, c.websocket_mode = 1; }},
        {"binary", [](k_config &c) { c.websocket = true, c.websocket_mode = 2; }},
        {"page", [](k_config &c) { c.page = c.websocket = true; }},
        {"udp", [](k_config &c) { c.cso_type = k_sock_dgram, c.cso_protocol = k_proto_udp; }},
        {"tls", [](k_config &c) { c.cb_tls = true; }},
        {"rfc2217", [](k_config &c) { c.rfc2217 = true; }},
        {"tls-only", [](k_config &c) { c.tls_only = true; }},
        {"5bits", [](k_config &c) { c.byte_size = 5; }},
        {"6bits", [](k_config &c) { c.byte_size = 6; }},
        {"7bits", [](k_config &c) { c.byte_size = 7; }},
        {"8bits", [](k_config &c) { c.byte_size = 8; }},
        {"8-bits", [](k_config &c) { c.byte_size = 8; }}, // as the usage text spells it
        {"no-parity", [](k_config &c) { c.parity = 0; }},
        {"odd-parity", [](k_config &c) { c.parity = 1; }},
        {"even-parity", [](k_config &c) { c.parity = 2; }},
        {"mark-parity", [](k_config &c) { c.parity = 3; }},
        {"space-parity", [](k_config &c) { c.parity = 4; }},
        {"one-stop", [](k_config &c) { c.stop_bits = 0; }},
        {"one5-stop", [](k_config &c) { c.stop_bits = 1; }},
        {"two-stop", [](k_config &c) { c.stop_bits = 2; }},
        {"honeypot", [](k_config &) { no_honeypot("--honeypot"); }},
        {"help", [](k_config &c) { c.cb_help = true; }},
        {"version", [](k_config &c) { c.cb_version = true; }},
    };
    for (const entry &e : table)
        if (ascii_iequal(name, e.name)) {
            e.apply(*this);
            return true;
        }
    return false;
}

bool k_config::apply_flag(char letter)
{
    switch (letter) {
    case 'T': cb_test = true; break;
    case 'l': listen = true; break;
    case 'P': print = true; break;
    case 'O': print_once = true; break;
    case 'v': verbose = true; break;
    case 'q': messages = echo = print = false; break;
    case 'u': cso_type = k_sock_dgram, cso_protocol = k_proto_udp; break;
    case 'w': case 'W': websocket = true, websocket_mode = 0; break;
    case 'a': websocket = true, websocket_mode = 1; break;
    case 'b': websocket = true, websocket_mode = 2; break;
    case 'C': page = websocket = true; break;
    case 'e': echo = true; break;
    case 'E': echo = false; break;
    case 't': cb_tls = true; break;
    case 'R': rfc2217 = true; break;
    case 'X': tls_only = true; break;
    case 'F': forward = true; break;
    case 'N': forward = false; break;
    case 'H': no_honeypot("-H"); break;
    default: return false;
    }
    return true;
}

void k_config::apply_value(char letter, char *value)
{
    char name[3] = {'-', letter, '\0'};
    switch (letter) {
    case 's': set_text(source_ip, value); break;
    case 'p': source_port = uint16_t(checked_number(name, value, 16)); break;
    case 'c': cw_connections = uint16_t(checked_number(name, value, 16)); break;
    case 'L': packet_length = checked_number(name, value, 32); break;
    case 'r': baud_rate = checked_number(name, value, 32); break;
    case 'B': byte_size = uint8_t(checked_number(name, value, 8)); break;
    case 'y': case 'Y': parity = uint8_t(checked_number(name, value, 8)); break;
    case 'S': stop_bits = uint8_t(checked_number(name, value, 8)); break;
    case 'D': detect_ms = checked_number(name, value, 32); break;
    case 'A': keep_arg(allow_args, &allow_arg_count, value); break;
    case 'G': keep_arg(origin_args, &origin_arg_count, value); break;
    default: cw_com_name = value; break; // f, i, I: the name is not copied
    }
}

// Reads a group of short option letters from arg (after its "-"). A value
// letter takes the rest of the group, or the next argument when it is the
// group's last letter. Returns how many following arguments were consumed.
int k_config::short_options(const char *arg, char *next)
{
    for (const char *p = arg; *p; ++p) {
        if (!is_value_letter(*p)) {
            if (!apply_flag(*p) && *p != '-')
                correction("%c in -%s is no option: skipped", *p, arg);
            continue;
        }
        if (*p == 'f' || *p == 'i' || *p == 'I') {
            cb_pipe = (*p != 'f');
            cb_pipe_create = (*p == 'I');
        }
        if (p[1]) {
            apply_value(*p, const_cast<char *>(p + 1));
            return 0;
        }
        if (!next) {
            correction("-%c has no value", *p);
            return 0; // a value letter at the very end sets nothing more
        }
        apply_value(*p, next);
        return 1;
    }
    return 0;
}

// A positional argument: the host, then its port; a port that reads as 0
// leaves the next one to be tried as the port.
void k_config::positional(const char *arg)
{
    if (!host_ip[0])
        set_text(host_ip, arg);
    else if (host_port == 0)
        host_port = uint16_t(checked_number("port", arg, 16));
    else
        correction("argument ignored: %s", arg);
}

// A "--" argument that names no long option is read as short letters:
// said as the options it becomes, up to the first that takes a value.
void k_config::unknown_long(const char *arg)
{
    std::string letters;
    for (const char *p = arg + 2; *p; ++p) {
        if (*p == '-')
            continue;
        letters += std::string(letters.empty() ? "-" : " -") + *p;
        if (is_value_letter(*p)) {
            if (p[1])
                letters += std::string(" ") + (p + 1);
            break;
        }
    }
    correction("%s is no option: read as the letters %s", arg, letters.c_str());
}

void k_config::scan(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (arg[0] != '-') {
            positional(arg);
            continue;
        }
        if (strcmp(arg, "-h") == 0) {
            cb_help = true;
            continue;
        }
        if (arg[1] == '-' && long_option(arg + 2))
            continue;
        if (arg[1] == '-' && arg[2])
            unknown_long(arg);
        i += short_options(arg + 1, i + 1 < argc ? argv[i + 1] : nullptr);
    }
}

void k_config::correct()
{
    if (cw_connections == 0)
        cw_connections = listen ? k_max_tasks : 1;
    if (cso_protocol != k_proto_tcp) {
        websocket = false;
        rfc2217 = false;
        page = false;
        if (listen)
            cw_connections = 1; // a UDP server has one task
        if (packet_length == 0)
            packet_length = k_udp_default_payload;
        if (packet_length > k_udp_max_payload)
            packet_length = k_udp_max_payload;
    }
    if (cw_connections > k_max_tasks) {
        cw_connections = k_max_tasks;
        con_printf("!! K_SOCKET::config()  number of connections reduced to: %u\n\n", k_max_tasks);
    }
    correct_client_ports();
    if (cso_protocol == k_proto_tcp && packet_length == 1)
        raise_packet_length(k_tcp_min_packet);
    if (websocket && listen && packet_length != 0 && packet_length < k_ws_min_packet)
        raise_packet_length(k_ws_min_packet);
    correct_serial_settings("K_SOCKET::config()", byte_size, parity, stop_bits);
    if (baud_rate == 0) {
        // A rate of 0 drops DTR and hangs a real line up.
        baud_rate = k_default_baud_rate;
        correction("baud rate corrected: %u", k_default_baud_rate);
    }
    if (detect_ms < k_min_detect_ms || detect_ms > k_max_detect_ms) {
        uint32_t kept = detect_ms < k_min_detect_ms ? k_min_detect_ms : k_max_detect_ms;
        correction("-D %u is outside %u..%u milliseconds: read as %u", detect_ms, k_min_detect_ms,
                   k_max_detect_ms, kept);
        detect_ms = kept;
    }
    if (print_once)
        print = true;
}

void k_config::raise_packet_length(uint64_t to)
{
    packet_length = to;
    con_printf("!! K_SOCKET::config()  packet length raised to: %llu\n\n",
               static_cast<unsigned long long>(to));
}

// A client binds connection i to source port + i: no more connections than
// ports up to 65535.
void k_config::correct_client_ports()
{
    uint32_t room = 65536u - source_port;
    if (listen || source_port == 0 || cw_connections <= room)
        return;
    cw_connections = uint16_t(room);
    con_printf("!! K_SOCKET::config()  number of connections reduced to: %u\n\n", room);
}

namespace {

// What an address text given on the command line can be: empty (none
// given), a name for the resolver, or a literal that must read as one.
// Digits and dots are only ever meant as an IPv4 address, and a colon or a
// bracket only as an IPv6 one; such a text that does not read is refused
// here, before any resolver could take it for something else (inet_aton
// reads "127.1" as 127.0.0.1).
bool address_text_valid(const char *what, const char *text)
{
    net_address a;
    if (!text[0] || address_parse(text, 0, &a) == 0)
        return true;
    if (address_looks_ipv4(text)) {
        con_printf("!! K_SOCKET::config()  %s IP is not a dotted IPv4 address: %s\n\n", what, text);
        return false;
    }
    if (address_looks_ipv6(text)) {
        con_printf("!! K_SOCKET::config()  %s IP is not an IPv6 address: %s\n\n", what, text);
        return false;
    }
    return true; // a name: the resolver decides at start-up
}

} // namespace

// The local address (when given) and, for a client, the host must be
// addresses or names; a malformed literal is refused with a line.
bool k_config::addresses_valid() const
{
    bool valid = address_text_valid("source", source_ip);
    if (!cb_test && !listen)
        valid = address_text_valid("host", host_ip) && valid;
    return valid;
}

namespace {

const char *network_fault(network_error e)
{
    switch (e) {
    case network_error::not_an_address: return "not an IPv4 or IPv6 address";
    case network_error::bad_prefix: return "the prefix is not 0 to 32 for IPv4, 0 to 128 for IPv6";
    default: return "bits are set past the prefix, the network is";
    }
}

// Whether the arguments of a list option fit the room kept for them; a line
// says when they do not.
bool list_args_fit(unsigned count, char letter)
{
    if (count <= k_list_args)
        return true;
    con_printf("!! K_SOCKET::config()  more than %u -%c options\n\n", k_list_args, letter);
    return false;
}

// An entry of a list as a line shows it: printable, and cut.
const char *shown_entry(const char *p, size_t n, char *out, size_t size)
{
    return n ? printable_copy(p, n, out, size) : "(empty)";
}

} // namespace

// Reads the networks of -A; each entry that is no network is refused with a
// line that says why.
bool k_config::read_allow_list()
{
    allow.count = 0;
    if (!list_args_fit(allow_arg_count, 'A'))
        return false;
    bool ok = true;
    for (unsigned i = 0; i < allow_arg_count; ++i)
        each_entry(allow_args[i], [&](const char *p, size_t n) {
            if (allow.count == net_allow_list::k_max) {
                if (ok)
                    con_printf("!! K_SOCKET::config()  more than %u allowed networks\n\n",
                               net_allow_list::k_max);
                ok = false;
                return;
            }
            net_network &net = allow.nets[allow.count];
            network_error e = network_parse(p, n, &net);
            if (e == network_error::none) {
                ++allow.count;
                return;
            }
            char entry[k_addr_text_size], meant[k_network_text_size] = "";
            if (e == network_error::host_bits)
                network_text(net, meant, sizeof meant);
            con_printf("!! K_SOCKET::config()  allowed network is no network: %s  (%s%s%s)\n\n",
                       shown_entry(p, n, entry, sizeof entry), network_fault(e),
                       meant[0] ? " " : "", meant);
            ok = false;
        });
    return ok;
}

// Reads the origins of -G; each entry that is no origin is refused with a
// line.
bool k_config::read_origin_list()
{
    origins.count = 0;
    if (!list_args_fit(origin_arg_count, 'G'))
        return false;
    bool ok = true;
    for (unsigned i = 0; i < origin_arg_count; ++i)
        each_entry(origin_args[i], [&](const char *p, size_t n) {
            std::string_view origin(p, n);
            if (origins.count == ws_origin_list::k_max) {
                if (ok)
                    con_printf("!! K_SOCKET::config()  more than %u allowed origins\n\n",
                               ws_origin_list::k_max);
                ok = false;
            } else if (ws_origin_valid(origin)) {
                origins.origins[origins.count++] = origin;
            } else {
                char entry[k_addr_text_size];
                con_printf("!! K_SOCKET::config()  allowed origin is no origin: %s  "
                           "(scheme://host[:port], or null)\n\n",
                           shown_entry(p, n, entry, sizeof entry));
                ok = false;
            }
        });
    return ok;
}

address_shown bracketed(const char *text)
{
    address_shown shown{};
    bool bare_ipv6 = text[0] != '[' && strchr(text, ':') != nullptr;
    snprintf(shown.text, sizeof shown.text, bare_ipv6 ? "[%s]" : "%s", text);
    return shown;
}

void k_config::dump() const
{
    con_printf(":: config ::\n");
    con_printf("  print:%u, print_once:%u, listen:%u, websocket:%u, connections:%u\n", print,
               print_once, listen, websocket, cw_connections);
    con_printf("  echo:%u, verbose:%u, quiet:%u, packet_length:%llu\n", echo, verbose,
               messages ? 0u : 1u, static_cast<unsigned long long>(packet_length));
    con_printf("  forward:%u, so_type:%u, so_protocol:%u\n", forward, cso_type, cso_protocol);
    con_printf("  addr_local  %s:%u\n", bracketed(source_ip).text, source_port);
    con_printf("  addr_remote %s:%u\n", bracketed(host_ip).text, host_port);
    dump_access();
    con_printf("\n:: ------ ::\n");
}

// Who may connect, as given; nothing when none of it was asked for.
void k_config::dump_access() const
{
    if (tls_only)
        con_printf("  tls_only:1\n");
    const char *const *lists[] = {allow_args, origin_args};
    const unsigned counts[] = {allow_arg_count, origin_arg_count};
    const char *names[] = {"allow  ", "origins"};
    for (int k = 0; k < 2; ++k) {
        if (counts[k] == 0)
            continue;
        con_printf("  %s", names[k]);
        for (unsigned i = 0; i < counts[k] && i < k_list_args; ++i)
            con_printf(" %s", lists[k][i]);
        con_printf("\n");
    }
}

int k_config::settle()
{
    if (cb_help || cb_version)
        return -1;
    correct();
    if (verbose)
        dump();
    if (!(cb_test || (listen && source_port != 0) || (host_ip[0] && host_port != 0)))
        return -1;
    bool valid = addresses_valid();
    valid = read_allow_list() && valid;
    valid = read_origin_list() && valid;
    return valid ? 0 : k_config_refused;
}

int k_config::config(int argc, char **argv)
{
    scan(argc, argv);
    return settle();
}
