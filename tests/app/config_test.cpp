// The command line: the scan of short and long options, the corrections
// after it, the configuration dump and the usage text, checked field by
// field and byte for byte on standard output.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.h"

namespace {

// An argument vector built from a command line split at blanks, with the
// program name in front. The texts live as long as the object, since
// cw_com_name points into them.
class arg_vector {
public:
    explicit arg_vector(const std::string &line)
    {
        words.push_back("serbridge");
        std::istringstream in(line);
        for (std::string w; in >> w;)
            words.push_back(w);
        for (std::string &w : words)
            ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
    char **argv() { return ptrs.data(); }
    const char *word(size_t i) const { return words[i].c_str(); }

private:
    std::vector<std::string> words;
    std::vector<char *> ptrs;
};

// Every field in one line, so that a mismatch shows all of them.
std::string describe(const k_config &c)
{
    std::ostringstream s;
    s << "test=" << c.cb_test << " echo=" << c.echo << " forward=" << c.forward
      << " websocket=" << c.websocket << " mode=" << c.websocket_mode
      << " messages=" << c.messages << " listen=" << c.listen << " verbose=" << c.verbose
      << " print_once=" << c.print_once << " print=" << c.print << " pipe=" << c.cb_pipe
      << " pipe_create=" << c.cb_pipe_create << " source=" << c.source_ip << ":"
      << c.source_port << " host=" << c.host_ip << ":" << c.host_port
      << " connections=" << c.cw_connections << " packet_length=" << c.packet_length
      << " type=" << c.cso_type << " protocol=" << c.cso_protocol << " tls=" << c.cb_tls
      << " com=" << (c.cw_com_name ? c.cw_com_name : "(null)") << " baud=" << c.baud_rate
      << " bits=" << unsigned(c.byte_size) << " parity=" << unsigned(c.parity)
      << " stop=" << unsigned(c.stop_bits) << " help=" << c.cb_help
      << " version=" << c.cb_version << " rfc2217=" << c.rfc2217 << " page=" << c.page
      << " tls_only=" << c.tls_only << " allow=";
    for (unsigned i = 0; i < c.allow_arg_count && i < k_list_args; ++i)
        s << c.allow_args[i] << ";";
    s << " origins=";
    for (unsigned i = 0; i < c.origin_arg_count && i < k_list_args; ++i)
        s << c.origin_args[i] << ";";
    s << " counts=" << c.allow_arg_count << "/" << c.origin_arg_count;
    return s.str();
}

// The configuration after an empty command line: the defaults, with the
// one connection that a client gets.
k_config client_defaults()
{
    k_config c;
    c.cw_connections = 1;
    return c;
}

struct config_run {
    int result;
    std::string out;
};

config_run run_config(k_config &c, arg_vector &args)
{
    testing::internal::CaptureStdout();
    int result = c.config(args.argc(), args.argv());
    return {result, testing::internal::GetCapturedStdout()};
}

const std::string dump_prefix = ":: config ::\n";
const std::string dump_suffix = ":: ------ ::\n";

struct config_case {
    const char *name;
    const char *line;
    int result;
    std::string out;
    std::function<void(k_config &)> expect; // changes from client_defaults()
};

std::string msg_connections = "!! K_SOCKET::config()  number of connections reduced to: 31\n\n";
std::string msg_byte_size = "!! K_SOCKET::config()  byte size corrected: 8\n\n";
std::string msg_parity = "!! K_SOCKET::config()  parity value corrected: 0\n\n";
std::string msg_stop_bits = "!! K_SOCKET::config()  number of stop bits corrected: 0\n\n";

void listening_31(k_config &w)
{
    w.listen = true;
    w.cw_connections = 31;
}

void server_81(k_config &w)
{
    w.listen = true;
    w.source_port = 81;
    w.cw_connections = 31;
}

const config_case config_cases[] = {
    {"NoArguments", "", -1, "", nullptr},
    {"ServerGrouped", "-lp 81", 0, "", server_81},
    {"ServerValueJoined", "-lp81", 0, "", server_81},
    {"ServerSeparate", "-l -p 81", 0, "", server_81},
    {"ServerLongListen", "--listen -p 81", 0, "", server_81},
    {"Client", "192.168.192.1 81 -s 192.168.192.77 -p 81", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "192.168.192.1");
         w.host_port = 81;
         strcpy(w.source_ip, "192.168.192.77");
         w.source_port = 81;
     }},
    {"ListenWithoutPort", "-l", -1, "", listening_31},
    {"HostWithoutPort", "192.168.192.1", -1, "",
     [](k_config &w) { strcpy(w.host_ip, "192.168.192.1"); }},
    {"ListenWithoutPortVerbose", "-l -v", -1,
     dump_prefix + "  print:0, print_once:0, listen:1, websocket:0, connections:31\n"
                   "  echo:0, verbose:1, quiet:0, packet_length:0\n"
                   "  forward:1, so_type:1, so_protocol:6\n"
                   "  addr_local  :0\n"
                   "  addr_remote :0\n\n" +
         dump_suffix,
     [](k_config &w) { w.listen = w.verbose = true, w.cw_connections = 31; }},
    {"TestModeAlone", "-T", 0, "", [](k_config &w) { w.cb_test = true; }},
    {"LongTest", "--TEST", 0, "", [](k_config &w) { w.cb_test = true; }},
    {"UdpServer", "-u -l -p 81", 0, "",
     [](k_config &w) {
         server_81(w);
         w.cso_type = 2, w.cso_protocol = 17, w.cw_connections = 1, w.packet_length = 1472;
     }},
    {"UdpServerDropsWebsocketAndTasks", "-w -u -c 40 -l -p 81", 0, "",
     [](k_config &w) {
         server_81(w);
         w.cso_type = 2, w.cso_protocol = 17, w.cw_connections = 1, w.packet_length = 1472;
     }},
    {"RemotePortControl", "-R -lp 81", 0, "",
     [](k_config &w) {
         server_81(w);
         w.rfc2217 = true;
     }},
    {"UdpServerDropsRemotePortControl", "-lRu -p 81", 0, "",
     [](k_config &w) {
         server_81(w);
         w.cso_type = 2, w.cso_protocol = 17, w.cw_connections = 1, w.packet_length = 1472;
     }},
    {"PageTurnsWebSocketOnInItsMode", "-lp 81 -b -C", 0, "",
     [](k_config &w) { server_81(w), w.page = w.websocket = true, w.websocket_mode = 2; }},
    {"PagePacketLengthRaisedAsWebSocket", "-lp 81 -CL 100", 0,
     "!! K_SOCKET::config()  packet length raised to: 4096\n\n",
     [](k_config &w) { server_81(w), w.page = w.websocket = true, w.packet_length = 4096; }},
    {"UdpServerDropsThePage", "-C -u -l -p 81", 0, "",
     [](k_config &w) {
         server_81(w);
         w.cso_type = 2, w.cso_protocol = 17, w.cw_connections = 1, w.packet_length = 1472;
     }},
    {"UdpPacketLengthCapped", "-u -L 70000 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 65507;
     }},
    {"UdpPacketLengthJustAbove", "-u -L 65508 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 65507;
     }},
    {"UdpPacketLengthKept", "--udp -L 65507 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 65507;
     }},
    {"UdpClientKeepsConnections", "-u -c 5 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 1472;
         w.cw_connections = 5;
     }},
    {"UdpClientConnectionsCapped", "-u -c 40 10.0.0.9 1", 0, msg_connections,
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 1472;
         w.cw_connections = 31;
     }},
    {"TcpPacketLengthNotBoundedHere", "-L 70000 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.packet_length = 70000;
     }},
    {"ConnectionsReduced", "-c 40 -lp 81", 0, msg_connections, server_81},
    {"ConnectionsThirtyOneKept", "-c 31 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cw_connections = 31;
     }},
    {"ConnectionsZeroServer", "-c 0 -lp 81", 0, "", server_81},
    {"ConnectionsCutToZeroClient", "-c 65536 10.0.0.9 1", 0,
     "!! K_SOCKET::config()  -c 65536 does not fit: read as 0\n\n",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1;
     }},
    {"ConnectionsCutToThirtyOne", "-c 65567 10.0.0.9 1", 0,
     "!! K_SOCKET::config()  -c 65567 does not fit: read as 31\n\n",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cw_connections = 31;
     }},
    {"SerialCorrectionsInOrder", "-S 3 -y 5 -B 4 -T", 0, msg_byte_size + msg_parity + msg_stop_bits,
     [](k_config &w) { w.cb_test = true; }},
    {"AllCorrectionsInOrder", "-B 9 -S 255 -y 255 -c 32 -T", 0,
     msg_connections + msg_byte_size + msg_parity + msg_stop_bits,
     [](k_config &w) { w.cb_test = true, w.cw_connections = 31; }},
    {"SerialValuesInRange", "-r 9600 -B 5 -y 4 -S 2 -T", 0, "",
     [](k_config &w) {
         w.cb_test = true, w.baud_rate = 9600, w.byte_size = 5, w.parity = 4, w.stop_bits = 2;
     }},
    {"ByteSizeCutToLowBits", "-B 264 -T", 0,
     "!! K_SOCKET::config()  -B 264 does not fit: read as 8\n\n", [](k_config &w) { w.cb_test = true; }},
    {"ParityCutToLowBits", "-y 260 -S 258 -T", 0,
     "!! K_SOCKET::config()  -y 260 does not fit: read as 4\n\n"
     "!! K_SOCKET::config()  -S 258 does not fit: read as 2\n\n",
     [](k_config &w) { w.cb_test = true, w.parity = 4, w.stop_bits = 2; }},
    {"SourcePortCutToLowBits", "-lp 70000", 0,
     "!! K_SOCKET::config()  -p 70000 does not fit: read as 4464\n\n",
     [](k_config &w) { server_81(w), w.source_port = 4464; }},
    {"HostPortCutToLowBits", "10.0.0.9 65617", 0,
     "!! K_SOCKET::config()  port 65617 does not fit: read as 81\n\n",
     [](k_config &w) { strcpy(w.host_ip, "10.0.0.9"), w.host_port = 81; }},
    {"PacketLengthMinusOne", "-L -1 -T", 0,
     "!! K_SOCKET::config()  -L -1 does not fit: read as 4294967295\n\n",
     [](k_config &w) { w.cb_test = true, w.packet_length = 4294967295ull; }},
    {"BaudRateMinusOne", "-r -1 -T", 0,
     "!! K_SOCKET::config()  -r -1 does not fit: read as 4294967295\n\n",
     [](k_config &w) { w.cb_test = true, w.baud_rate = 4294967295u; }},
    {"BaudRateSaturates", "-r 99999999999 -T", 0,
     "!! K_SOCKET::config()  -r 99999999999 does not fit: read as 2147483647\n\n",
     [](k_config &w) { w.cb_test = true, w.baud_rate = 2147483647u; }},
    {"PrintOnceAfterQuiet", "-O -q -T", 0, "",
     [](k_config &w) { w.cb_test = w.print_once = w.print = true, w.messages = false; }},
    {"QuietThenEcho", "-q -e -T", 0, "",
     [](k_config &w) { w.cb_test = w.echo = true, w.messages = false; }},
    {"EchoThenQuiet", "-e -P -q -T", 0, "",
     [](k_config &w) { w.cb_test = true, w.messages = false; }},
    {"LongQuietThenEcho", "--quiet --echo -T", 0, "",
     [](k_config &w) { w.cb_test = w.echo = true, w.messages = false; }},
    {"ComLetterLastSetsFlagsOnly", "-T -Ifoo -f", 0,
     "!! K_SOCKET::config()  -f has no value\n\n",
     [](k_config &w) { w.cb_test = true, w.cw_com_name = "foo"; }},
    {"CreatePipeLastKeepsDefaultName", "-T -I", 0,
     "!! K_SOCKET::config()  -I has no value\n\n",
     [](k_config &w) { w.cb_test = w.cb_pipe = w.cb_pipe_create = true; }},
    {"ExistingPipeJoined", "-T -icom_pipe", 0, "",
     [](k_config &w) { w.cb_test = w.cb_pipe = true, w.cw_com_name = "com_pipe"; }},
    {"ExistingPipeSeparate", "-T -i com_pipe", 0, "",
     [](k_config &w) { w.cb_test = w.cb_pipe = true, w.cw_com_name = "com_pipe"; }},
    {"ComDevice", "-T -I x -f /dev/ttyUSB0", 0, "",
     [](k_config &w) { w.cb_test = true, w.cw_com_name = "/dev/ttyUSB0"; }},
    {"ValueLetterTakesNextLetters", "-cL 5", -1,
     "!! K_SOCKET::config()  -c L is not a number: read as 0\n\n",
     [](k_config &w) { strcpy(w.host_ip, "5"); }},
    {"ValueLetterTakesNextOption", "-p -l", -1,
     "!! K_SOCKET::config()  -p -l is not a number: read as 0\n\n", nullptr},
    {"ValueLetterAtTheEnd", "-lp", -1,
     "!! K_SOCKET::config()  -p has no value\n\n", listening_31},
    // The spellings the usage text lists do what it says they do: -udp
    // reads as written (u, a skipped d, p with its value), --8-bits is 8
    // data bits, and -H and --honeypot change nothing, with a line.
    {"UnknownLetterSkipped", "-udp 81", -1,
     "!! K_SOCKET::config()  d in -udp is no option: skipped\n\n",
     [](k_config &w) {
         w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 1472, w.source_port = 81;
     }},
    {"HoneypotLetterChangesNothing", "-H -T", 0,
     "!! K_SOCKET::config()  -H changes nothing: there is no honeypot mode\n\n",
     [](k_config &w) { w.cb_test = true; }},
    {"HoneypotLetterInAGroupChangesNothing", "-THl", 0,
     "!! K_SOCKET::config()  -H changes nothing: there is no honeypot mode\n\n",
     [](k_config &w) { w.cb_test = w.listen = true, w.cw_connections = 31; }},
    {"HoneypotChangesNothing", "-y 2 --honeypot -T", 0,
     "!! K_SOCKET::config()  --honeypot changes nothing: there is no honeypot mode\n\n",
     [](k_config &w) { w.cb_test = true, w.parity = 2; }},
    // -D sets the detection window, kept within 10 ms..60 s.
    {"DetectionWindow", "-D 2000 -T", 0, "", [](k_config &w) { w.cb_test = true, w.detect_ms = 2000; }},
    {"DetectionWindowTooShort", "-T -D 0", 0,
     "!! K_SOCKET::config()  -D 0 is outside 10..60000 milliseconds: read as 10\n\n",
     [](k_config &w) { w.cb_test = true, w.detect_ms = 10; }},
    {"DetectionWindowTooLong", "-TD99999", 0,
     "!! K_SOCKET::config()  -D 99999 is outside 10..60000 milliseconds: read as 60000\n\n",
     [](k_config &w) { w.cb_test = true, w.detect_ms = 60000; }},
    {"EightDashBitsIsEightBits", "-B 5 --8-bits -T", 0, "",
     [](k_config &w) { w.cb_test = true; }},
    {"LongOptionIgnoresCase", "-B 5 --8BITS -T", 0, "", [](k_config &w) { w.cb_test = true; }},
    // The usage text spells the parity letter -Y: it is read as -y.
    {"UpperYIsParity", "-Y 2 -T", 0, "", [](k_config &w) { w.cb_test = true, w.parity = 2; }},
    {"PortZeroTriesNext", "1.2.3.4 0 80", 0, "",
     [](k_config &w) { strcpy(w.host_ip, "1.2.3.4"), w.host_port = 80; }},
    {"PortTextTriesNext", "1.2.3.4 abc 80 90", 0,
     "!! K_SOCKET::config()  port abc is not a number: read as 0\n\n"
     "!! K_SOCKET::config()  argument ignored: 90\n\n",
     [](k_config &w) { strcpy(w.host_ip, "1.2.3.4"), w.host_port = 80; }},
    {"ThirdPositionalIgnored", "1.2.3.4 80 90", 0,
     "!! K_SOCKET::config()  argument ignored: 90\n\n",
     [](k_config &w) { strcpy(w.host_ip, "1.2.3.4"), w.host_port = 80; }},
    {"LaterOptionWins", "-p 81 -p82 -l -N -F -w -a -B 6 -B 7", 0, "",
     [](k_config &w) {
         server_81(w);
         w.source_port = 82, w.websocket = true, w.websocket_mode = 1, w.byte_size = 7;
     }},
    {"LoneDashes", "- -- -T", 0, "", [](k_config &w) { w.cb_test = true; }},
    {"LongOptionMustMatchWhole", "--echox -T", 0,
     "!! K_SOCKET::config()  --echox is no option: read as the letters -e -c hox\n\n"
     "!! K_SOCKET::config()  -c hox is not a number: read as 0\n\n",
     [](k_config &w) { w.cb_test = w.echo = true; }}, // e, then c takes "hox": 0
    // Typos are read letter by letter as always, but never silently.
    {"BaudTypoReadAsLetters", "--baud 9600 -T", 0,
     "!! K_SOCKET::config()  --baud is no option: read as the letters -b -a -u -d\n\n"
     "!! K_SOCKET::config()  d in --baud is no option: skipped\n\n",
     [](k_config &w) {
         w.cb_test = true, w.websocket_mode = 1, strcpy(w.host_ip, "9600");
         w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 1472;
     }},
    {"UnknownLetterAlone", "-x -T", 0, "!! K_SOCKET::config()  x in -x is no option: skipped\n\n",
     [](k_config &w) { w.cb_test = true; }},
    // A rate of 0 would drop DTR and hang a real line up.
    {"BaudNotANumber", "-r abc -T", 0,
     "!! K_SOCKET::config()  -r abc is not a number: read as 0\n\n"
     "!! K_SOCKET::config()  baud rate corrected: 115200\n\n",
     [](k_config &w) { w.cb_test = true; }},
    {"BaudZeroCorrected", "-r 0 -T", 0, "!! K_SOCKET::config()  baud rate corrected: 115200\n\n",
     [](k_config &w) { w.cb_test = true; }},
    {"BaudTrailingTextSaid", "-r 9600x -T", 0,
     "!! K_SOCKET::config()  -r 9600x is not a number: read as 9600\n\n",
     [](k_config &w) { w.cb_test = true, w.baud_rate = 9600; }},
    {"NumberWithBlanksAndSignKept", "-p+81 -l", 0, "", server_81},
    // Help and the version come before anything else is settled.
    {"HelpAlone", "-h -lp 81", -1, "",
     [](k_config &w) { w.cb_help = w.listen = true, w.source_port = 81, w.cw_connections = 0; }},
    {"LongHelp", "--help", -1, "", [](k_config &w) { w.cb_help = true, w.cw_connections = 0; }},
    {"Version", "--VERSION 1.2.3.4 80", -1, "",
     [](k_config &w) {
         w.cb_version = true, w.cw_connections = 0, strcpy(w.host_ip, "1.2.3.4"), w.host_port = 80;
     }},
    // A TCP receive keeps one byte of its buffer free: one byte is no room.
    {"TcpPacketLengthOneRaised", "-L 1 -lp 81", 0,
     "!! K_SOCKET::config()  packet length raised to: 2\n\n",
     [](k_config &w) { server_81(w), w.packet_length = 2; }},
    {"TcpPacketLengthTwoKept", "-L 2 -lp 81", 0, "",
     [](k_config &w) { server_81(w), w.packet_length = 2; }},
    {"UdpPacketLengthOneKept", "-u -L 1 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 1;
     }},
    // A client binds connection i to source port + i, which must not wrap.
    {"ClientSourcePortsWouldWrap", "-p 65535 -c 3 10.0.0.9 1", 0,
     "!! K_SOCKET::config()  number of connections reduced to: 1\n\n",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.source_port = 65535, w.cw_connections = 1;
     }},
    {"ClientSourcePortsJustFit", "-p 65533 -c 3 10.0.0.9 1", 0, "",
     [](k_config &w) {
         strcpy(w.host_ip, "10.0.0.9");
         w.host_port = 1, w.source_port = 65533, w.cw_connections = 3;
     }},
    {"ServerPortNotLimitedByConnections", "-lp 65535", 0, "",
     [](k_config &w) { server_81(w), w.source_port = 65535; }},
    // An address literal must read as one: digits and dots as a dotted
    // IPv4 address, a colon or a bracket as an IPv6 address. Anything else
    // is a name, which the resolver takes at start-up.
    {"SourceAddressRefused", "-lp 81 -s 10.0.0.256", k_config_refused,
     "!! K_SOCKET::config()  source IP is not a dotted IPv4 address: 10.0.0.256\n\n",
     [](k_config &w) { server_81(w), strcpy(w.source_ip, "10.0.0.256"); }},
    {"SourceShortFormRefused", "-lp 81 -s 127.1", k_config_refused,
     "!! K_SOCKET::config()  source IP is not a dotted IPv4 address: 127.1\n\n",
     [](k_config &w) { server_81(w), strcpy(w.source_ip, "127.1"); }},
    {"SourceIpv6Refused", "-lp 81 -s ::1::2", k_config_refused,
     "!! K_SOCKET::config()  source IP is not an IPv6 address: ::1::2\n\n",
     [](k_config &w) { server_81(w), strcpy(w.source_ip, "::1::2"); }},
    {"SourceHalfBracketRefused", "-lp 81 -s [::1", k_config_refused,
     "!! K_SOCKET::config()  source IP is not an IPv6 address: [::1\n\n",
     [](k_config &w) { server_81(w), strcpy(w.source_ip, "[::1"); }},
    {"SourceIpv6", "-lp 81 -s ::1", 0, "",
     [](k_config &w) { server_81(w), strcpy(w.source_ip, "::1"); }},
    {"SourceIpv6Bracketed", "-lp 81 -s [::1]", 0, "",
     [](k_config &w) { server_81(w), strcpy(w.source_ip, "[::1]"); }},
    {"SourceNameForTheResolver", "-lp 81 -s localhost", 0, "",
     [](k_config &w) { server_81(w), strcpy(w.source_ip, "localhost"); }},
    {"HostNameForTheResolver", "example.org 80", 0, "",
     [](k_config &w) { strcpy(w.host_ip, "example.org"), w.host_port = 80; }},
    {"HostIpv6", "2001:db8::1 80", 0, "",
     [](k_config &w) { strcpy(w.host_ip, "2001:db8::1"), w.host_port = 80; }},
    {"HostAndSourceRefused", "1.2.3 80 -s ::1::2", k_config_refused,
     "!! K_SOCKET::config()  source IP is not an IPv6 address: ::1::2\n\n"
     "!! K_SOCKET::config()  host IP is not a dotted IPv4 address: 1.2.3\n\n",
     [](k_config &w) {
         strcpy(w.host_ip, "1.2.3"), w.host_port = 80, strcpy(w.source_ip, "::1::2");
     }},
    {"VerboseIpv6Endpoints", "-v [::1] 80 -s fd00::7 -p 81", 0,
     dump_prefix + "  print:0, print_once:0, listen:0, websocket:0, connections:1\n"
                   "  echo:0, verbose:1, quiet:0, packet_length:0\n"
                   "  forward:1, so_type:1, so_protocol:6\n"
                   "  addr_local  [fd00::7]:81\n"
                   "  addr_remote [::1]:80\n\n" +
         dump_suffix,
     [](k_config &w) {
         w.verbose = true, strcpy(w.host_ip, "[::1]"), w.host_port = 80;
         strcpy(w.source_ip, "fd00::7"), w.source_port = 81;
     }},
    {"IncompleteLineGetsTheUsageNotARefusal", "example.org", -1, "",
     [](k_config &w) { strcpy(w.host_ip, "example.org"); }},
    // Who may connect: the lists as given; an entry that is no network or
    // no origin is refused.
    {"AccessLists", "-lp 81 -A 10.0.0.0/8,::1 -XG https://a.example -A 192.168.7.0/24", 0, "",
     [](k_config &w) {
         server_81(w), w.tls_only = true;
         w.allow_args[0] = "10.0.0.0/8,::1", w.allow_args[1] = "192.168.7.0/24";
         w.allow_arg_count = 2, w.origin_args[0] = "https://a.example", w.origin_arg_count = 1;
     }},
    {"AllowedNetworkRefused", "-lp 81 -A 10.0.0.0/8,10.0.0.0/33,,fd00::1/64", k_config_refused,
     "!! K_SOCKET::config()  allowed network is no network: 10.0.0.0/33  "
     "(the prefix is not 0 to 32 for IPv4, 0 to 128 for IPv6)\n\n"
     "!! K_SOCKET::config()  allowed network is no network: (empty)  "
     "(not an IPv4 or IPv6 address)\n\n"
     "!! K_SOCKET::config()  allowed network is no network: fd00::1/64  "
     "(bits are set past the prefix, the network is fd00::/64)\n\n",
     [](k_config &w) {
         server_81(w), w.allow_args[0] = "10.0.0.0/8,10.0.0.0/33,,fd00::1/64";
         w.allow_arg_count = 1;
     }},
    {"AllowedOriginRefused", "-lp 81 -G null,panel.example", k_config_refused,
     "!! K_SOCKET::config()  allowed origin is no origin: panel.example  "
     "(scheme://host[:port], or null)\n\n",
     [](k_config &w) {
         server_81(w), w.origin_args[0] = "null,panel.example", w.origin_arg_count = 1;
     }},
    {"VerboseAccess", "-v -lp 81 --tls-only -A 10.0.0.0/8 -A ::1 -G null", 0,
     dump_prefix + "  print:0, print_once:0, listen:1, websocket:0, connections:31\n"
                   "  echo:0, verbose:1, quiet:0, packet_length:0\n"
                   "  forward:1, so_type:1, so_protocol:6\n"
                   "  addr_local  :81\n"
                   "  addr_remote :0\n"
                   "  tls_only:1\n"
                   "  allow   10.0.0.0/8 ::1\n"
                   "  origins null\n\n" +
         dump_suffix,
     [](k_config &w) {
         server_81(w), w.verbose = w.tls_only = true;
         w.allow_args[0] = "10.0.0.0/8", w.allow_args[1] = "::1", w.allow_arg_count = 2;
         w.origin_args[0] = "null", w.origin_arg_count = 1;
     }},
    {"TlsClient", "-t 10.0.0.9 1", 0, "",
     [](k_config &w) { strcpy(w.host_ip, "10.0.0.9"), w.host_port = 1, w.cb_tls = true; }},
    {"VerboseUdpServer", "-v -u -l -p 81 -s 10.0.0.1 -P -N", 0,
     dump_prefix + "  print:1, print_once:0, listen:1, websocket:0, connections:1\n"
                   "  echo:0, verbose:1, quiet:0, packet_length:1472\n"
                   "  forward:0, so_type:2, so_protocol:17\n"
                   "  addr_local  10.0.0.1:81\n"
                   "  addr_remote :0\n\n" +
         dump_suffix,
     [](k_config &w) {
         server_81(w);
         w.verbose = w.print = true, w.forward = false, strcpy(w.source_ip, "10.0.0.1");
         w.cso_type = 2, w.cso_protocol = 17, w.cw_connections = 1, w.packet_length = 1472;
     }},
    {"VerboseAfterCorrections", "--verbose -q -O -b -c 40 -L 4000 -B 9 10.1.2.3 8080", 0,
     msg_connections + msg_byte_size + dump_prefix +
         "  print:1, print_once:1, listen:0, websocket:1, connections:31\n"
         "  echo:0, verbose:1, quiet:1, packet_length:4000\n"
         "  forward:1, so_type:1, so_protocol:6\n"
         "  addr_local  :0\n"
         "  addr_remote 10.1.2.3:8080\n\n" +
         dump_suffix,
     [](k_config &w) {
         w.verbose = w.print = w.print_once = w.websocket = true, w.messages = false;
         w.websocket_mode = 2, w.cw_connections = 31, w.packet_length = 4000;
         strcpy(w.host_ip, "10.1.2.3"), w.host_port = 8080;
     }},
};

void PrintTo(const config_case &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class ConfigScan : public testing::TestWithParam<config_case> {};

TEST_P(ConfigScan, FieldsOutputAndResult)
{
    const config_case &tc = GetParam();
    arg_vector args(tc.line);
    k_config c;
    config_run run = run_config(c, args);

    k_config want = client_defaults();
    if (tc.expect)
        tc.expect(want);
    EXPECT_EQ(describe(c), describe(want)) << "arguments: " << tc.line;
    EXPECT_EQ(run.out, tc.out) << "arguments: " << tc.line;
    EXPECT_EQ(run.result, tc.result) << "arguments: " << tc.line;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigScan, testing::ValuesIn(config_cases),
                         [](const testing::TestParamInfo<config_case> &info) {
                             return std::string(info.param.name);
                         });

// Each long option against the field it sets, after a short option that set
// the field the other way.
struct long_case {
    const char *line;
    std::function<void(k_config &)> expect;
};

const long_case long_cases[] = {
    {"-E --echo", [](k_config &w) { w.echo = true; }},
    {"-e --no-echo", nullptr},
    {"--listen", [](k_config &w) { w.listen = true, w.cw_connections = 31; }},
    {"-N --forward", nullptr},
    {"-F --no-forward", [](k_config &w) { w.forward = false; }},
    {"--once", [](k_config &w) { w.print_once = w.print = true; }},
    {"--print", [](k_config &w) { w.print = true; }},
    {"-e -P --quiet", [](k_config &w) { w.messages = false; }},
    {"--verbose", [](k_config &w) { w.verbose = true; }},
    {"-b --websocket", [](k_config &w) { w.websocket = true; }},
    {"--text", [](k_config &w) { w.websocket = true, w.websocket_mode = 1; }},
    {"--binary", [](k_config &w) { w.websocket = true, w.websocket_mode = 2; }},
    {"-a --page", [](k_config &w) { w.page = w.websocket = true, w.websocket_mode = 1; }},
    {"--udp", [](k_config &w) { w.cso_type = 2, w.cso_protocol = 17, w.packet_length = 1472; }},
    {"--tls", [](k_config &w) { w.cb_tls = true; }},
    {"--rfc2217", [](k_config &w) { w.rfc2217 = true; }},
    {"--tls-only", [](k_config &w) { w.tls_only = true; }},
    {"--5bits", [](k_config &w) { w.byte_size = 5; }},
    {"--6bits", [](k_config &w) { w.byte_size = 6; }},
    {"--7bits", [](k_config &w) { w.byte_size = 7; }},
    {"-B 5 --8bits", nullptr},
    {"-y 3 --no-parity", nullptr},
    {"--odd-parity", [](k_config &w) { w.parity = 1; }},
    {"--even-parity", [](k_config &w) { w.parity = 2; }},
    {"--mark-parity", [](k_config &w) { w.parity = 3; }},
    {"--space-parity", [](k_config &w) { w.parity = 4; }},
    {"-S 2 --one-stop", nullptr},
    {"--one5-stop", [](k_config &w) { w.stop_bits = 1; }},
    {"--two-stop", [](k_config &w) { w.stop_bits = 2; }},
};

TEST(ConfigLongOptions, EachSetsItsField)
{
    for (const long_case &tc : long_cases) {
        SCOPED_TRACE(tc.line);
        arg_vector args(tc.line);
        k_config c;
        config_run run = run_config(c, args);
        k_config want = client_defaults();
        if (tc.expect)
            tc.expect(want);
        if (want.verbose) {
            // --verbose prints the dump; its content is checked elsewhere.
            EXPECT_EQ(run.out.compare(0, dump_prefix.size(), dump_prefix), 0) << run.out;
        } else {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(describe(c), describe(want));
        EXPECT_EQ(run.result, -1);
    }
}

TEST(ConfigText, ComNamePointsIntoTheArgument)
{
    arg_vector args("-T -icom_pipe -f /dev/ttyUSB0 -I");
    k_config c;
    run_config(c, args);
    // -I at the end keeps the name of -f, which is not copied.
    EXPECT_EQ(c.cw_com_name, args.word(4));
}

TEST(ConfigText, AddressTextCutTo63Characters)
{
    const std::string fits(63, '1');
    const std::string longer = std::string(60, '2') + ".3.4.5.6";
    const std::string cut = longer.substr(0, 63);
    const std::string msg = "!! K_SOCKET::config()  address text cut to 63 characters: ";

    const std::string refused = "!! K_SOCKET::config()  source IP is not a dotted IPv4 address: ";
    const std::string host_refused = "!! K_SOCKET::config()  host IP is not a dotted IPv4 address: ";

    // The fields never overflow; what is cut is no address, and is refused
    // (digits and dots are never a name).
    arg_vector args("-s " + fits + " " + longer + " 80");
    k_config c;
    config_run run = run_config(c, args);
    EXPECT_EQ(std::string(c.source_ip), fits);
    EXPECT_EQ(std::string(c.host_ip), cut);
    EXPECT_EQ(c.host_port, 80);
    EXPECT_EQ(run.out, msg + cut + "\n\n" + refused + fits + "\n\n" + host_refused + cut + "\n\n");
    EXPECT_EQ(run.result, k_config_refused);

    arg_vector args2("-lp 1 -s" + longer + "xyz");
    k_config c2;
    run = run_config(c2, args2);
    EXPECT_EQ(std::string(c2.source_ip), cut);
    EXPECT_EQ(run.out, msg + cut + "\n\n" + refused + cut + "\n\n");
}

// The networks and origins read, and the room for them.
TEST(ConfigAccess, ListsAreReadAndTheirRoomIsKept)
{
    arg_vector args("-lp 81 -A 127.0.0.1,::ffff:10.0.0.0/104 -A fd00::/8 -G https://a,http://b:8");
    k_config c;
    config_run run = run_config(c, args);
    ASSERT_EQ(run.result, 0) << run.out;
    ASSERT_EQ(c.allow.count, 3u);
    char text[k_network_text_size];
    EXPECT_STREQ(network_text(c.allow.nets[0], text, sizeof text), "127.0.0.1/32");
    EXPECT_STREQ(network_text(c.allow.nets[1], text, sizeof text), "10.0.0.0/8");
    EXPECT_STREQ(network_text(c.allow.nets[2], text, sizeof text), "fd00::/8");
    ASSERT_EQ(c.origins.count, 2u);
    EXPECT_EQ(c.origins.origins[0], "https://a");
    EXPECT_EQ(c.origins.origins[1], "http://b:8");

    std::string many = "-lp 81";
    for (unsigned i = 0; i <= k_list_args; ++i)
        many += " -A 10.0.0." + std::to_string(i);
    arg_vector too_many_options(many);
    k_config c2;
    run = run_config(c2, too_many_options);
    EXPECT_EQ(run.result, k_config_refused);
    EXPECT_EQ(run.out, "!! K_SOCKET::config()  more than 16 -A options\n\n");

    std::string nets;
    for (unsigned i = 0; i <= net_allow_list::k_max; ++i)
        nets += (i ? ",10.1.0." : "10.1.0.") + std::to_string(i);
    arg_vector too_many_networks("-lp 81 -A " + nets);
    k_config c3;
    run = run_config(c3, too_many_networks);
    EXPECT_EQ(run.result, k_config_refused);
    EXPECT_EQ(run.out, "!! K_SOCKET::config()  more than 64 allowed networks\n\n");
}

struct number_case {
    const char *text;
    int32_t value;
};

TEST(ReadNumber, ReadsLikeAtoiAndSaturates)
{
    const number_case cases[] = {
        {"0", 0},
        {"81", 81},
        {"007", 7},
        {" \t\n\v\f\r+42", 42},
        {"-17", -17},
        {"12abc", 12},
        {"1 2", 1},
        {"abc", 0},
        {"", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"-99999999999999999999999999", -2147483647 - 1},
        {"000000000000000000000000000000123", 123},
    };
    for (const number_case &tc : cases)
        EXPECT_EQ(read_number(tc.text), tc.value) << "text: \"" << tc.text << "\"";
}

TEST(Usage, PrintsTheLinuxUsageText)
{
    testing::internal::CaptureStdout();
    int result = usage("./serbridge");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);

    const std::string banner = ":: COM to TCP bridge  ";
    ASSERT_EQ(out.compare(0, banner.size(), banner), 0) << out;
    size_t eol = out.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_GT(eol, banner.size()) << "the banner carries a notice";

    const std::string rest =
        "-------------------------------------------------------------------------------\n"
        "::usage::\n"
        "\t./serbridge <-l --listen> <-p source port>\n"
        "\t./serbridge <host IP|name> <port>\n"
        "\t[-s source IP|name]  IPv4 or IPv6\n"
        "\t[-p source port]\n"
        "\t[-c 31 connections]\n"
        "\t[-P --print network packets] [-O --once  print only the first packet]\n"
        "\t[-v --verbose]       [-q --quiet  connect silently, no echo, no print]\n"
        "\t[-L 1472|-L 65112  packet length]\n"
        "\t[-u -udp]\n"
        "\t[-w --websocket  send as text if detected, fallback to binary]\n"
        "\t[-a --text     WebSocket]\n"
        "\t[-b --binary   WebSocket]\n"
        "\t[-C --page     serial console page for browsers, WebSocket on]\n"
        "\t[-e --echo     bytes from COM port]\n"
        "\t[-E --no-echo  bytes from COM port (default)]\n"
        "\t[-t --tls]\n"
        "\t[-R --rfc2217  remote port control: Telnet COM-PORT-OPTION clients]\n"
        "\t[-A 192.168.1.0/24,fd00::/64  networks allowed to connect]\n"
        "\t[-X --tls-only  serve TLS clients only]\n"
        "\t[-G https://panel.example  origins allowed to open a WebSocket]\n"
        "\t[-F --forward data between clients (default)]\n"
        "\t[-N --no-forward  data between clients]\n"
        "\t[-D 500  milliseconds a new connection has to show what it speaks]\n"
        "\t[-H --honeypot]\n"
        "\t[-T --test]  print data from COM port without opening a network socket\n"
        "\t[-h --help]         [--version]\n"
        "\t[-f /dev/ttyS0|-f /dev/ttyUSB0|-f /dev/ttyACM0]\n"
        "\t[-i pipe|/path/name]  -i open existing pipe, use -I to create\n"
        "\t[-r 115200  baud rate]\n"
        "\t[-B 8] 5-8: byte size --5bits --6bits --7bits --8-bits\n"
        "\t[-Y 0] 0: --no-parity,    1: --odd-parity, 2: --even-parity\n"
        "\t       3: --mark-parity,  4: --space-parity\n"
        "\t[-S 0] 0: --one-stop bit, 1: --one5-stop 1.5 stop bits, 2: --two-stop\n"
        "\n"
        "::example::\n"
        "\t./serbridge -lp 81\n"
        "\t./serbridge -lp 81 -r 9600 -f /dev/ttyS0\n"
        "\t./serbridge -lp 81 -r 115200 -f /dev/ttyUSB0\n"
        "\t./serbridge -lp 81 -s 192.168.192.77\n"
        "\t./serbridge 192.168.192.1 81 -s 192.168.192.77 -p 81\n"
        "\t./serbridge -lp 81 -s fd00::77\n"
        "\t./serbridge -t bridge.example 81\n"
        "\n"
        "::honeypot warning::\n"
        "\tNormally the program accepts connections or connects to some server,\n"
        "\tthen reads the incomming packets, which frees system resources and\n"
        "\tenables normal communication over the network. The --honeypot switch\n"
        "\t-H disables the reading task. This may jam system resources\n"
        "\tand disrupt network communications. Some Wi-Fi cards disconnect,\n"
        "\tif a client in this mode starts receiving data.\n"
        "\n"
        "\n";
    EXPECT_EQ(out.substr(eol + 1), rest);
}

} // namespace
