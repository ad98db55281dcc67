// A lean C++ harness that measures one contender once, to cross-check the
// Python bench: its data movers cost a few syscalls per MiB and no
// interpreter, so what it shows is the contender and the kernel, not the
// harness. One run prints one line; bench/crosscheck.py runs the rounds.
//
//   crosscheck throughput MIB -- ARGV...   unix-socket device writes MIB MiB,
//                                          one TCP client must get every byte
//   crosscheck latency SIZE COUNT -- ARGV...  pty device echoes, one client
//                                          does COUNT ping-pongs of SIZE bytes
//
// In ARGV, {dev} becomes the device path and {port} the TCP port. The ARGV
// "direct" runs without a contender: throughput over a TCP loopback pair,
// latency with the client on the pty slave itself.
#include "lean.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t k_chunk = 1 << 20;
using lean::k_period;
constexpr int k_stall_ms = 10000;
constexpr int k_quiet_ms = 50;
constexpr auto k_settle = std::chrono::milliseconds(1000); // detection ends at 500 ms

// Children still running (contender, echo device); a failure stops them,
// so that none outlives the run or holds its output open.
std::vector<pid_t> g_children;

void stop_child(pid_t pid, int sig)
{
    auto at = std::find(g_children.begin(), g_children.end(), pid);
    if (at == g_children.end())
        return;
    g_children.erase(at);
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

[[noreturn]] void fail(const std::string &why)
{
    static std::atomic<bool> failing{false};
    if (failing.exchange(true)) // the other thread reports; this one waits for the exit
        for (;;)
            pause();
    std::printf("FAIL %s\n", why.c_str());
    std::fflush(stdout);
    while (!g_children.empty())
        stop_child(g_children.back(), SIGKILL);
    std::_Exit(1); // the reader thread may still run: no static teardown under it
}

// Forks a child whose stdout and stderr go to /dev/null.
pid_t fork_quiet()
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1), dup2(null, 2);
    } else if (pid > 0) {
        g_children.push_back(pid);
    }
    return pid;
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A contender: its argv with {dev} and {port} filled in, run with stdout
// and stderr to /dev/null; reaped and stopped with SIGTERM by its owner.
struct contender {
    pid_t pid = -1;

    void start(std::vector<std::string> argv, const std::string &dev, int port)
    {
        for (auto &a : argv) {
            replace(a, "{dev}", dev);
            replace(a, "{port}", std::to_string(port));
        }
        pid = fork_quiet();
        if (pid == 0) {
            std::vector<char *> v;
            for (auto &a : argv)
                v.push_back(a.data());
            v.push_back(nullptr);
            execvp(v[0], v.data());
            _exit(127);
        }
    }

    // CPU seconds (user + system) used so far, from /proc.
    double cpu_seconds() const
    {
        char path[64], buf[1024];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        int fd = open(path, O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
        if (fd >= 0)
            close(fd);
        if (n <= 0)
            return 0;
        buf[n] = 0;
        unsigned long ut = 0, st = 0;
        // fields after the command's closing parenthesis: state is field 3,
        // utime 14 and stime 15
        std::sscanf(std::strrchr(buf, ')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &ut, &st);
        return double(ut + st) / double(sysconf(_SC_CLK_TCK));
    }

    ~contender() { stop_child(pid, SIGTERM); }

    static void replace(std::string &s, const std::string &from, const std::string &to)
    {
        for (size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, from.size(), to);
    }
};

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), n);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

int connect_client(int port)
{
    int fd = lean::connect_loopback(port);
    if (fd < 0)
        fail("no listener on port " + std::to_string(port));
    return fd;
}

// Waits up to ms for fd to become readable; false on a time-out.
bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

void write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            fail(std::string("device write: ") + (n < 0 ? std::strerror(errno) : "closed"));
        data += n, size -= size_t(n);
    }
}

// Reads the whole stream from fd and compares every byte; then nothing more
// may come for k_quiet_ms. Returns an error text, empty when all is well.
std::string receive_stream(int fd, const std::vector<uint8_t> &pattern, size_t total)
{
    std::vector<uint8_t> buf(k_chunk);
    size_t got = 0;
    while (got < total) {
        if (!readable(fd, k_stall_ms))
            return "no data for 10 s after " + std::to_string(got) + " bytes";
        ssize_t n = read(fd, buf.data(), std::min(buf.size(), total - got));
        if (n <= 0)
            return "closed after " + std::to_string(got) + " bytes";
        if (std::memcmp(buf.data(), pattern.data() + got % k_period, size_t(n)) != 0)
            return "wrong byte within " + std::to_string(got) + ".." + std::to_string(got + n);
        got += size_t(n);
    }
    if (readable(fd, k_quiet_ms) && read(fd, buf.data(), buf.size()) > 0)
        return "bytes past the end of the stream";
    return {};
}

void send_stream(int fd, const std::vector<uint8_t> &pattern, size_t total)
{
    for (size_t sent = 0; sent < total;) {
        size_t n = std::min(k_chunk, total - sent);
        write_all(fd, pattern.data() + sent % k_period, n);
        sent += n;
    }
}

int listen_unix(std::string &path)
{
    path = "/tmp/crosscheck-" + std::to_string(getpid()) + ".sock";
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
        fail("unix listen: " + std::string(std::strerror(errno)));
    return fd;
}

int accept_within(int listener, int ms)
{
    if (!readable(listener, ms))
        fail("the contender never connected to the device");
    return accept(listener, nullptr, nullptr);
}

// A TCP loopback pair: the "device" end and the client end.
void direct_tcp(int &device, int &client)
{
    int port = free_port();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{AF_INET, htons(uint16_t(port)), {htonl(INADDR_LOOPBACK)}, {}};
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0)
        fail("tcp listen: " + std::string(std::strerror(errno)));
    client = connect_client(port);
    device = accept_within(ls, 1000);
    close(ls);
}

int throughput(size_t mib, const std::vector<std::string> &argv)
{
    size_t total = mib << 20;
    auto pattern = lean::make_pattern(0, total, k_chunk);
    contender c;
    int device, client;
    std::string path;
    if (argv[0] == "direct") {
        direct_tcp(device, client);
    } else {
        int ls = listen_unix(path);
        int port = free_port();
        c.start(argv, path, port);
        client = connect_client(port); // a bridge connects the device first,
        device = accept_within(ls, 10000); // socat only once a client came
        close(ls);
        unlink(path.c_str());
        std::this_thread::sleep_for(k_settle);
    }
    double cpu0 = c.pid > 0 ? c.cpu_seconds() : 0;
    auto t0 = clock_type::now();
    // A reader that fails ends the run at once: a contender that stopped
    // passing bytes on may also have stopped reading the device, and the
    // send would then wait for ever.
    std::thread reader([&] {
        if (auto error = receive_stream(client, pattern, total); !error.empty())
            fail(error);
    });
    send_stream(device, pattern, total);
    reader.join();
    double dt = seconds_since(t0);
    double cpu = c.pid > 0 ? c.cpu_seconds() - cpu0 : 0;
    std::printf("ok mib_s %.1f cpu_s_per_gib %.3f\n", double(mib) / dt,
                cpu / (double(total) / double(1 << 30)));
    return 0;
}

void raw_pty(int &master, int &slave, std::string &name)
{
    char path[128];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0)
        fail("openpty: " + std::string(std::strerror(errno)));
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    name = path;
}

// The device: echoes whatever the pty master receives until it ends.
pid_t start_echo(int master)
{
    pid_t pid = fork_quiet();
    if (pid == 0) {
        uint8_t buf[65536];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            for (ssize_t off = 0, w; off < n; off += w)
                if ((w = write(master, buf + off, size_t(n - off))) <= 0)
                    _exit(0);
        _exit(0);
    }
    return pid;
}

void ping_pong(int fd, size_t size, size_t count, std::vector<double> &us)
{
    std::vector<uint8_t> out(size), in(size);
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < size; ++j)
            out[j] = uint8_t(i * 131 + j);
        auto t0 = clock_type::now();
        write_all(fd, out.data(), size);
        for (size_t got = 0; got < size;) {
            if (!readable(fd, 2000))
                fail("ping " + std::to_string(i) + ": no echo within 2 s");
            ssize_t n = read(fd, in.data() + got, size - got);
            if (n <= 0)
                fail("ping " + std::to_string(i) + ": closed");
            got += size_t(n);
        }
        us.push_back(seconds_since(t0) * 1e6);
        if (in != out)
            fail("ping " + std::to_string(i) + ": echo differs");
    }
}

int latency(size_t size, size_t count, const std::vector<std::string> &argv)
{
    int master, slave;
    std::string name;
    raw_pty(master, slave, name);
    pid_t echo = start_echo(master);
    std::vector<double> us;
    {
        contender c;
        int fd = slave;
        if (argv[0] != "direct") {
            int port = free_port();
            c.start(argv, name, port);
            fd = connect_client(port);
            std::this_thread::sleep_for(k_settle);
        }
        ping_pong(fd, size, count, us);
    }
    stop_child(echo, SIGKILL);
    std::sort(us.begin(), us.end());
    std::printf("ok p50_us %.1f p99_us %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    return 0;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: crosscheck throughput MIB -- ARGV...\n"
                         "       crosscheck latency SIZE COUNT -- ARGV...\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto dash = std::find(args.begin(), args.end(), "--");
    if (args.empty() || dash == args.end() || dash + 1 == args.end())
        usage();
    std::vector<std::string> command(dash + 1, args.end());
    size_t nums = size_t(dash - args.begin()) - 1;
    if (args[0] == "throughput" && nums == 1)
        return throughput(std::strtoul(args[1].c_str(), nullptr, 10), command);
    if (args[0] == "latency" && nums == 2)
        return latency(std::strtoul(args[1].c_str(), nullptr, 10),
                       std::strtoul(args[2].c_str(), nullptr, 10), command);
    usage();
}
