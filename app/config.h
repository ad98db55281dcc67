// The command line: the configuration fields, the scan of the arguments with
// its corrections, the configuration dump and the usage text.
#pragma once
#include <cstdint>

#include "net/network.h"
#include "websocket/origin.h"

// Default serial device: the Linux name of the first COM port.
constexpr const char *k_default_com_name = "/dev/ttyS0";
constexpr uint32_t k_default_baud_rate = 115200;
// Number of session tasks the bridge holds.
constexpr unsigned k_max_tasks = 31;
// Largest UDP payload over IPv4: 65535 - 20 (IP header) - 8 (UDP header).
constexpr uint64_t k_udp_max_payload = 65535 - 20 - 8;
// Ethernet MTU 1500 - 20 (IP header) - 8 (UDP header).
constexpr uint64_t k_udp_default_payload = 1500 - 20 - 8;
constexpr int k_sock_stream = 1, k_sock_dgram = 2;
constexpr int k_proto_tcp = 6, k_proto_udp = 17;
// Address text fields hold 63 characters and their terminator.
constexpr unsigned k_addr_text_size = 64;
// How many -A and how many -G arguments are kept.
constexpr unsigned k_list_args = 16;

// settle()'s verdict for a command line that names an address that is none
// (a malformed IPv4 or IPv6 literal); the bridge then exits with
// k_exit_refused, as it does for a name that does not resolve.
constexpr int k_config_refused = -2;
constexpr int k_exit_refused = 2;
// The exit code of a run that could not start (the serial endpoint or the
// network could not be opened, no connection could be made) or failed.
constexpr int k_exit_failed = 1;
// The exit code when the TLS set-up the command line or the files ask for
// cannot be made: TLS only without a certificate, or over UDP, a CA or
// client certificate file that cannot be loaded.
constexpr int k_exit_setup = 3;
// The smallest TCP packet length: a receive keeps one byte of its buffer
// free, so one byte less would leave it no room.
constexpr uint64_t k_tcp_min_packet = 2;
// The smallest packet length with WebSocket on: the receive buffer holds a
// client's whole opening request, which a browser makes about 500 bytes
// long, longer with cookies.
constexpr uint64_t k_ws_min_packet = 4096;

// A new connection's time to show what it speaks, and the bounds of -D: a
// slow link or a slow browser may need longer, a test less.
constexpr uint32_t k_default_detect_ms = 500;
constexpr uint32_t k_min_detect_ms = 10;
constexpr uint32_t k_max_detect_ms = 60000;

// Reads text the way atoi does (white space, one sign, digits), saturating
// at the ends of the signed 32-bit range instead of overflowing.
int32_t read_number(const char *text);

struct k_config {
    bool cb_test = false;
    bool echo = false;
    bool forward = true;
    bool websocket = false;
    uint32_t websocket_mode = 0;
    bool rfc2217 = false; // -R: Telnet sessions with remote port control
    bool page = false; // -C, --page: the console page (turns WebSocket on)
    // -D: milliseconds a new connection has to show what it speaks (each
    // step of detection: its first bytes, a TLS hello, a request line).
    uint32_t detect_ms = k_default_detect_ms;
    bool messages = true;
    bool listen = false;
    bool verbose = false;
    bool print_once = false;
    bool print = false;
    bool cb_pipe = false;
    bool cb_pipe_create = false;
    char source_ip[k_addr_text_size] = {};
    char host_ip[k_addr_text_size] = {};
    uint16_t source_port = 0;
    uint16_t host_port = 0;
    uint16_t cw_connections = 0;
    uint64_t packet_length = 0;
    int32_t cso_type = k_sock_stream;
    int32_t cso_protocol = k_proto_tcp;
    bool cb_tls = false;
    const char *cw_com_name = k_default_com_name; // points into argv
    uint32_t baud_rate = k_default_baud_rate;
    uint8_t byte_size = 8;
    uint8_t parity = 0;
    uint8_t stop_bits = 0;
    bool cb_help = false;    // -h, --help: the usage text
    bool cb_version = false; // --version
    // Who may connect (server): -X, and the lists of -A and -G as given,
    // each argument a comma-separated list that settle reads into allow and
    // origins. Arguments past the room are counted, and refused by settle.
    bool tls_only = false;
    const char *allow_args[k_list_args] = {};    // point into argv
    unsigned allow_arg_count = 0;
    const char *origin_args[k_list_args] = {};   // point into argv
    unsigned origin_arg_count = 0;
    net_allow_list allow;
    ws_origin_list origins;

    // Scans argv[1..argc-1], then settles. Main thread.
    int config(int argc, char **argv);

    // Reads the arguments into the fields; no argument is ever an error,
    // but each one not read as written gets a correction line.
    void scan(int argc, char **argv);
    // After the scan (and the TLS set-up, which the caller runs between the
    // two): corrects out-of-range values with a message each, prints the
    // dump with -v, and decides: 0 when the bridge is to run, -1 when the
    // command line is incomplete or asks for help or the version (the
    // usage text or the version follows), k_config_refused when an address
    // is a malformed literal, an allowed network is no network or an
    // allowed origin no origin (each said in a line). Names are resolved
    // later, at start-up.
    int settle();

private:
    int short_options(const char *arg, char *next);
    // Applies a flag letter; false for a character that is none.
    bool apply_flag(char letter);
    void apply_value(char letter, char *value);
    void positional(const char *arg);
    void unknown_long(const char *arg);
    bool long_option(const char *name);
    void set_text(char *field, const char *value);
    void correct();
    void correct_client_ports();
    void raise_packet_length(uint64_t to);
    void dump() const;
    void dump_access() const;
    bool addresses_valid() const;
    bool read_allow_list();
    bool read_origin_list();
};

// Prints the usage text for the program name; returns 0. Under a debugger it
// then waits for a key.
int usage(const char *program);

// Prints the program's version and the TLS library's version line;
// returns 0.
int print_version();
// An address text as the lines print it: a bare IPv6 literal in brackets
// ("[::1]"), anything else as it is.
struct address_shown {
    char text[k_addr_text_size + 2];
};
address_shown bracketed(const char *text);

// Whether a debugger traces this process.
bool debugger_present();
