// The usage text, and the pause that follows it under a debugger.
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

#include "app/config.h"
#include "common/console.h"

bool debugger_present()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    bool traced = false;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "TracerPid:", 10) == 0) {
            traced = read_number(line + 10) != 0;
            break;
        }
    fclose(f);
    return traced;
}

static void usage_options(const char *s)
{
    con_printf("\t%s <-l --listen> <-p source port>\n", s);
    con_printf("\t%s <host IP|name> <port>\n", s);
    con_printf("\t[-s source IP|name]  IPv4 or IPv6\n");
    con_printf("\t[-p source port]\n");
    con_printf("\t[-c %u connections]\n", k_max_tasks);
    con_printf("\t[-P --print network packets] [-O --once  print only the first packet]\n");
    con_printf("\t[-v --verbose]       [-q --quiet  connect silently, no echo, no print]\n");
    con_printf("\t[-L 1472|-L 65112  packet length]\n");
    con_printf("\t[-u -udp]\n");
    con_printf("\t[-w --websocket  send as text if detected, fallback to binary]\n");
    con_printf("\t[-a --text     WebSocket]\n");
    con_printf("\t[-b --binary   WebSocket]\n");
    con_printf("\t[-C --page     serial console page for browsers, WebSocket on]\n");
    con_printf("\t[-e --echo     bytes from COM port]\n");
    con_printf("\t[-E --no-echo  bytes from COM port (default)]\n");
    con_printf("\t[-t --tls]\n");
    con_printf("\t[-R --rfc2217  remote port control: Telnet COM-PORT-OPTION clients]\n");
    con_printf("\t[-A 192.168.1.0/24,fd00::/64  networks allowed to connect]\n");
    con_printf("\t[-X --tls-only  serve TLS clients only]\n");
    con_printf("\t[-G https://panel.example  origins allowed to open a WebSocket]\n");
    con_printf("\t[-F --forward data between clients (default)]\n");
    con_printf("\t[-N --no-forward  data between clients]\n");
    con_printf("\t[-D %u  milliseconds a new connection has to show what it speaks]\n",
               k_default_detect_ms);
    con_printf("\t[-H --honeypot]\n");
    con_printf("\t[-T --test]  print data from COM port without opening a network socket\n");
    con_printf("\t[-h --help]         [--version]\n");
}

static void usage_serial()
{
    con_printf("\t[-f %s|-f %s|-f %s]\n", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyACM0");
    con_printf("\t[-i pipe|/path/name]  -i open existing pipe, use -I to create\n");
    con_printf("\t[-r %u  baud rate]\n", 115200u);
    con_printf("\t[-B %u] 5-8: byte size --5bits --6bits --7bits --8-bits\n", 8u);
    con_printf("\t[-Y %u] 0: --no-parity,    1: --odd-parity, 2: --even-parity\n"
               "\t       3: --mark-parity,  4: --space-parity\n",
               0u);
    con_printf("\t[-S %u] 0: --one-stop bit, 1: --one5-stop 1.5 stop bits, 2: --two-stop\n", 0u);
    con_printf("\n");
}

static void usage_examples(const char *s)
{
    con_printf("::example::\n");
    con_printf("\t%s -lp 81\n", s);
    con_printf("\t%s -lp 81 -r 9600 -f %s\n", s, "/dev/ttyS0");
    con_printf("\t%s -lp 81 -r 115200 -f %s\n", s, "/dev/ttyUSB0");
    con_printf("\t%s -lp 81 -s 192.168.192.77\n", s);
    con_printf("\t%s 192.168.192.1 81 -s 192.168.192.77 -p 81\n", s);
    con_printf("\t%s -lp 81 -s fd00::77\n", s);
    con_printf("\t%s -t bridge.example 81\n", s);
    con_printf("\n");
}

static void usage_honeypot()
{
    con_printf("::honeypot warning::\n");
    con_printf("\tNormally the program accepts connections or connects to some server,\n");
    con_printf("\tthen reads the incomming packets, which frees system resources and\n");
    con_printf("\tenables normal communication over the network. The --honeypot switch\n");
    con_printf("\t-H disables the reading task. This may jam system resources\n");
    con_printf("\tand disrupt network communications. Some Wi-Fi cards disconnect,\n");
    con_printf("\tif a client in this mode starts receiving data.\n");
    con_printf("\n");
    con_printf("\n");
}

int print_version()
{
    con_printf("serbridge %s\n%s\n", SERBRIDGE_VERSION, OpenSSL_version(OPENSSL_VERSION));
    return 0;
}

int usage(const char *program)
{
    con_printf(":: COM to TCP bridge  serial port or pipe to TCP, UDP, TLS and WebSocket\n");
    con_printf("-------------------------------------------------------------------------------\n");
    con_printf("::usage::\n");
    usage_options(program);
    usage_serial();
    usage_examples(program);
    usage_honeypot();
    if (debugger_present()) {
        err_printf("\r\n[finished] Press ENTER to exit . . .");
        getchar();
    }
    return 0;
}
