// The bench's lean fan-out client: K clients on one contender's port, over
// RAW TCP, WebSocket, TLS, WebSocket over TLS or Telnet (an RFC 2217 client's
// opening, the data unescaped), some of which connect and never read. It plays the device as well: it accepts the contender on a
// Unix-socket listener it is handed, writes a seeded stream there, and checks
// every byte that each reading client gets. One run prints one line;
// bench/serbench/fanout.py starts the contender and runs the rounds.
//
//   fanout --port P --device-fd FD [--proto raw|ws|tls|wss|telnet] [--clients K]
//          [--stallers S] [--mib M] [--seed N] [--settle SEC] [--timeout SEC]
//          [--stall SEC] [--quiet-ms MS] [--opcode 0|1|2]
//
// Prints "ok NAME VALUE ...", "FAIL reason", or "UNSUPPORTED reason" when the
// contender gives no HTTP answer at all to the WebSocket upgrade. Exit codes
// 0, 1, 3 (unsupported) and 2 (usage). After "ok" it holds the device open
// until its stdin closes, so that the caller can read the contender's CPU time.
#include "lean.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;

constexpr size_t k_read = 1 << 20;  // largest read, so the largest slice checked at once
constexpr size_t k_write = 1 << 20; // device writes
using lean::k_period;
constexpr auto k_handshake_time = std::chrono::seconds(5);
constexpr auto k_device_time = std::chrono::seconds(10);
constexpr int k_linger_ms = 30000; // the longest wait for the caller after the result
const char k_ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

[[noreturn]] void leave(const char *word, const std::string &why, int code)
{
    std::printf("%s %s\n", word, why.c_str());
    std::fflush(stdout);
    std::_Exit(code); // the sender thread may still run: no static teardown under it
}

[[noreturn]] void fail(const std::string &why) { leave("FAIL", why, 1); }

double seconds(time_point from, time_point to) { return std::chrono::duration<double>(to - from).count(); }

struct options {
    int port = 0, device_fd = -1, clients = 1, stallers = 0, opcode = 0;
    std::string proto = "raw";
    double mib = 8, settle = 1, timeout = 60, stall = 10, quiet_ms = 50;
    uint64_t seed = 1;

    bool tls() const { return proto == "tls" || proto == "wss"; }
    bool ws() const { return proto == "ws" || proto == "wss"; }
    bool telnet() const { return proto == "telnet"; }
    uint64_t total() const { return uint64_t(mib * double(1 << 20)); }
};

// ------------------------------------------------------------------ stream

// What one receiver has checked of the stream so far.
struct stream_check {
    const std::vector<uint8_t> *pattern;
    uint64_t total;
    std::string name;
    uint64_t got = 0;

    // Checks the next n bytes; returns an error text, empty when they match.
    std::string feed(const uint8_t *data, size_t n)
    {
        if (got + n > total)
            return name + ": " + std::to_string(got + n - total) +
                   " extra byte(s) past the end of the " + std::to_string(total) + "-byte stream";
        const uint8_t *want = pattern->data() + got % k_period;
        if (std::memcmp(data, want, n) != 0) {
            size_t i = 0;
            while (data[i] == want[i])
                ++i;
            char text[96];
            std::snprintf(text, sizeof text, ": byte %llu differs (got 0x%02x, want 0x%02x)",
                          (unsigned long long)(got + i), data[i], want[i]);
            return name + text;
        }
        got += n;
        return {};
    }
};

// ------------------------------------------------------------ WebSocket frames

// Server frames as RFC 6455 has them: FIN set, no reserved bit, not masked, a
// data opcode, the length in 7 bits or in 2 or 8 more bytes, the shortest form.
// Headers and payloads may be cut anywhere by the reads.
struct ws_parser {
    int want_opcode = 0; // 0: text or binary, else exactly this one
    uint8_t head[10];
    size_t head_len = 0;
    uint64_t payload_left = 0;
    uint64_t frames = 0;

    bool at_boundary() const { return head_len == 0 && payload_left == 0; }

    // Feeds received bytes; payload goes to check. Returns an error text.
    std::string feed(const uint8_t *p, size_t n, stream_check &check)
    {
        while (n > 0) {
            if (payload_left > 0) {
                size_t take = size_t(std::min<uint64_t>(payload_left, n));
                if (auto e = check.feed(p, take); !e.empty())
                    return e;
                p += take, n -= take, payload_left -= take;
                continue;
            }
            head[head_len++] = *p++, --n;
            size_t need = header_size();
            if (head_len < need)
                continue;
            if (auto e = header_error(); !e.empty())
                return check.name + ": bad frame header " + e + " (frame " +
                       std::to_string(frames + 1) + ", stream byte " + std::to_string(check.got) + ")";
            head_len = 0;
            ++frames;
        }
        return {};
    }

    size_t header_size() const
    {
        if (head_len < 2)
            return 2;
        uint8_t code = head[1] & 0x7f;
        return code == 126 ? 4 : code == 127 ? 10 : 2;
    }

    // Checks a whole header and takes its payload length; empty when sound.
    std::string header_error()
    {
        int opcode = head[0] & 0x0f;
        if (!(head[0] & 0x80))
            return "(FIN clear)";
        if (head[0] & 0x70)
            return "(reserved bit set)";
        if (opcode != 1 && opcode != 2)
            return "(opcode " + std::to_string(opcode) + ")";
        if (want_opcode != 0 && opcode != want_opcode)
            return "(opcode " + std::to_string(opcode) + ", want " + std::to_string(want_opcode) + ")";
        if (head[1] & 0x80)
            return "(mask bit set)";
        uint64_t len = head[1] & 0x7f;
        if (len >= 126) {
            len = 0;
            for (size_t i = 2; i < header_size(); ++i)
                len = len << 8 | head[i];
            uint64_t shortest = header_size() == 4 ? 126 : 65536;
            if (len < shortest || len >> 63)
                return "(length " + std::to_string(len) + " in a " + std::to_string(header_size()) +
                       "-byte header)";
        }
        payload_left = len;
        return {};
    }
};

// ------------------------------------------------------------------ Telnet

// What an RFC 2217 client (python3-serial) sends first: DO ECHO, WILL and DO
// SUPPRESS-GO-AHEAD, WILL and DO COM-PORT-OPTION.
const uint8_t k_telnet_opening[] = {255, 253, 1, 255, 251, 3, 255, 253, 3, 255, 251, 44, 255, 253, 44};

// A Telnet server's stream as a client takes it: IAC IAC is one data byte,
// negotiations, subnegotiations and other commands are skipped, wherever
// the reads cut them. Data goes to check in runs between IAC bytes.
struct telnet_parser {
    enum { data, iac, verb, sub, sub_iac } state = data;
    uint64_t commands = 0;

    std::string feed(const uint8_t *p, size_t n, stream_check &check)
    {
        while (n > 0) {
            if (state == data) {
                const void *at = std::memchr(p, 255, n);
                size_t run = at ? size_t(static_cast<const uint8_t *>(at) - p) : n;
                if (run)
                    if (auto e = check.feed(p, run); !e.empty())
                        return e;
                p += run, n -= run;
                if (n)
                    state = iac, ++p, --n;
                continue;
            }
            uint8_t b = *p++;
            --n;
            if (auto e = step(b, check); !e.empty())
                return e;
        }
        return {};
    }

    std::string step(uint8_t b, stream_check &check)
    {
        switch (state) {
        case iac:
            state = data;
            if (b == 255)
                return check.feed(&b, 1);
            ++commands;
            if (b >= 251)
                state = verb;
            else if (b == 250)
                state = sub;
            break;
        case verb: state = data; break;
        case sub: state = b == 255 ? sub_iac : sub; break;
        case sub_iac: state = b == 240 ? data : sub; break;
        case data: break;
        }
        return {};
    }
};

std::string base64(const uint8_t *data, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(n))));
    return out;
}

// The Sec-WebSocket-Accept value that answers key.
std::string ws_accept(const std::string &key)
{
    std::string text = key + k_ws_guid;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return base64(digest, size);
}

std::string lower(std::string s)
{
    for (auto &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Checks the server's answer to an upgrade with key; empty when it is a sound 101.
std::string ws_answer_error(const std::string &head, const std::string &key)
{
    if (head.compare(0, 13, "HTTP/1.1 101 ") != 0)
        return "answer '" + head.substr(0, head.find('\r')) + "', want 101";
    std::map<std::string, std::string> fields;
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
        size_t end = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, end - at - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            fields[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        at = end;
    }
    if (lower(fields["upgrade"]) != "websocket")
        return "Upgrade '" + fields["upgrade"] + "'";
    if (lower(fields["connection"]).find("upgrade") == std::string::npos)
        return "Connection '" + fields["connection"] + "'";
    if (fields["sec-websocket-accept"] != ws_accept(key))
        return "Sec-WebSocket-Accept '" + fields["sec-websocket-accept"] + "', want '" + ws_accept(key) + "'";
    if (fields.count("sec-websocket-protocol"))
        return "a Sec-WebSocket-Protocol that was not asked for";
    return {};
}

// ------------------------------------------------------------------ clients

SSL_CTX *g_tls_ctx = nullptr;

std::string tls_error_text()
{
    unsigned long e = ERR_get_error();
    if (e == 0)
        return errno ? std::strerror(errno) : "connection closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// One client: its socket, its TLS session when it has one, and what it has
// received. Touched by the main thread only.
struct client {
    std::string name;
    bool staller = false;
    int fd = -1;
    SSL *ssl = nullptr;
    bool ws = false;
    ws_parser frames;
    bool telnet = false;
    telnet_parser commands;
    stream_check check;
    std::vector<uint8_t> early; // bytes that came behind the upgrade answer
    bool done = false;
    time_point last, done_at;
    double longest_gap = 0;

    // Reads what is there: bytes read, 0 when the peer closed, -1 when
    // nothing is there now; on a failure sets error and returns -2.
    long read_some(uint8_t *buf, size_t size, std::string &error)
    {
        if (!ssl) {
            ssize_t n = recv(fd, buf, size, 0);
            if (n >= 0)
                return n;
            if (errno == EAGAIN || errno == EINTR)
                return -1;
            error = std::strerror(errno);
            return -2;
        }
        size_t n = 0;
        ERR_clear_error();
        errno = 0;
        if (SSL_read_ex(ssl, buf, size, &n) == 1)
            return long(n);
        switch (SSL_get_error(ssl, 0)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            if (errno == 0)
                return 0;
            [[fallthrough]];
        default:
            error = "TLS: " + tls_error_text();
            return -2;
        }
    }

    // Writes all of data before deadline; an error text, empty on success.
    std::string write_all(const std::string &data, time_point deadline)
    {
        for (size_t off = 0; off < data.size();) {
            long n = write_some(data.data() + off, data.size() - off);
            if (n == -2)
                return std::string("write: ") + (ssl ? tls_error_text() : std::strerror(errno));
            if (n > 0)
                off += size_t(n);
            else if (!wait_for(POLLOUT, deadline))
                return "write timed out";
        }
        return {};
    }

    // Bytes written, -1 when the socket takes none now, -2 on a failure.
    long write_some(const char *data, size_t size)
    {
        if (!ssl) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            return n >= 0 ? n : errno == EAGAIN || errno == EINTR ? -1 : -2;
        }
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl, data, size, &n) == 1)
            return long(n);
        int e = SSL_get_error(ssl, 0);
        return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? -1 : -2;
    }

    bool wait_for(short events, time_point deadline)
    {
        int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
        pollfd p{fd, events, 0};
        return ms > 0 && poll(&p, 1, ms) > 0;
    }

    ~client()
    {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
    }
};

int connect_tcp(int port)
{
    int fd = lean::connect_loopback(port);
    if (fd < 0)
        fail("no listener on port " + std::to_string(port));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void tls_handshake(client &c, time_point deadline)
{
    c.ssl = SSL_new(g_tls_ctx);
    SSL_set_fd(c.ssl, c.fd);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(c.ssl);
        if (r == 1)
            return;
        int e = SSL_get_error(c.ssl, r);
        short wanted = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (wanted == 0)
            fail(c.name + ": TLS handshake: " + tls_error_text());
        if (!c.wait_for(wanted, deadline))
            fail(c.name + ": TLS handshake timed out");
    }
}

void ws_handshake(client &c, int port, time_point deadline)
{
    uint8_t nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    std::string key = base64(nonce, sizeof nonce);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto e = c.write_all(request, deadline); !e.empty())
        fail(c.name + ": upgrade request: " + e);
    std::string answer;
    uint8_t buf[4096];
    size_t end;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        bool http = answer.compare(0, 5, "HTTP/", 0, std::min<size_t>(5, answer.size())) == 0;
        if (!http) // not even HTTP: the contender does not speak WebSocket
            leave("UNSUPPORTED", c.name + ": the answer to the WebSocket upgrade is not HTTP", 3);
        if (answer.size() > 8192)
            fail(c.name + ": upgrade answer longer than 8 KiB");
        std::string error;
        long n = c.read_some(buf, sizeof buf, error);
        if (n > 0) {
            answer.append(reinterpret_cast<char *>(buf), size_t(n));
            continue;
        }
        if (n == -1 && c.wait_for(POLLIN, deadline))
            continue;
        std::string why = (n == -1 ? "no answer within 5 s" : n == 0 ? "closed" : error) + " after " +
                          std::to_string(answer.size()) + " byte(s) of answer";
        if (answer.empty())
            leave("UNSUPPORTED", c.name + ": no answer to the WebSocket upgrade (" + why + ")", 3);
        fail(c.name + ": upgrade answer: " + why);
    }
    if (auto e = ws_answer_error(answer.substr(0, end + 2), key); !e.empty())
        fail(c.name + ": upgrade answer: " + e);
    c.early.assign(answer.begin() + long(end + 4), answer.end());
}

// Connects every client and completes its handshake; the stallers are spread
// evenly over the connection order.
std::vector<client> connect_all(const options &o, const std::vector<uint8_t> &pattern)
{
    std::vector<client> clients(size_t(o.clients));
    for (int i = 0; i < o.clients; ++i) {
        client &c = clients[size_t(i)];
        c.name = "client " + std::to_string(i + 1);
        int stride = o.stallers > 0 ? o.clients / o.stallers : 1;
        c.staller = o.stallers > 0 && i % stride == 0 && i / stride < o.stallers;
        c.check = stream_check{&pattern, o.total(), c.name};
        c.frames.want_opcode = o.opcode;
        c.ws = o.ws();
        c.telnet = o.telnet();
        c.fd = connect_tcp(o.port);
        auto deadline = clock_type::now() + k_handshake_time;
        if (o.tls())
            tls_handshake(c, deadline);
        if (o.ws())
            ws_handshake(c, o.port, deadline);
        if (o.telnet())
            if (auto e = c.write_all(std::string(k_telnet_opening, k_telnet_opening + sizeof k_telnet_opening),
                                     deadline); !e.empty())
                fail(c.name + ": Telnet opening: " + e);
    }
    return clients;
}

// ------------------------------------------------------------------- device

int accept_device(int listener)
{
    pollfd p{listener, POLLIN, 0};
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(k_device_time).count());
    if (poll(&p, 1, ms) <= 0)
        fail("the contender never connected to the device");
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        fail(std::string("device accept: ") + std::strerror(errno));
    return fd;
}

// Writes the stream to the device from a thread of its own.
struct sender {
    std::atomic<bool> failed{false};
    std::string error; // written before failed is set, by the sender thread
    std::thread thread;

    void start(int device, const std::vector<uint8_t> &pattern, uint64_t total)
    {
        thread = std::thread([this, device, &pattern, total] {
            for (uint64_t sent = 0; sent < total;) {
                size_t n = size_t(std::min<uint64_t>(k_write, total - sent));
                ssize_t w = write(device, pattern.data() + sent % k_period, n);
                if (w <= 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    error = std::string("device write at byte ") + std::to_string(sent) + ": " +
                            (w < 0 ? std::strerror(errno) : "closed");
                    failed = true;
                    return;
                }
                sent += uint64_t(w);
            }
        });
    }
};

// ------------------------------------------------------------------ receive

struct receiver {
    const options &o;
    std::vector<client> &clients;
    std::vector<uint8_t> buf = std::vector<uint8_t>(k_read);

    // Takes what client c has to give; true when it has the whole stream.
    bool serve(client &c, time_point now)
    {
        std::string error;
        for (size_t taken = 0; taken < k_read;) {
            long n = c.read_some(buf.data(), k_read - taken, error);
            if (n == -1)
                break;
            if (n == -2)
                fail(c.name + ": read failed after " + std::to_string(c.check.got) + " bytes: " + error);
            if (n == 0)
                fail(c.name + ": connection closed after " + std::to_string(c.check.got) + " of " +
                     std::to_string(c.check.total) + " bytes");
            take(c, buf.data(), size_t(n), now);
            taken += size_t(n);
            if (!c.ssl) // one read a turn: the other clients wait no longer than that
                break;
        }
        return c.check.got == c.check.total && c.frames.at_boundary();
    }

    void take(client &c, const uint8_t *data, size_t n, time_point now)
    {
        c.longest_gap = std::max(c.longest_gap, seconds(c.last, now));
        c.last = now;
        auto e = c.ws       ? c.frames.feed(data, n, c.check)
                 : c.telnet ? c.commands.feed(data, n, c.check)
                            : c.check.feed(data, n);
        if (!e.empty())
            fail(e);
    }

    // Fails when a client waits longer than the stall limit or time is up.
    void check_time(time_point now, time_point deadline)
    {
        for (auto &c : clients) {
            if (c.staller || c.done)
                continue;
            if (now > deadline)
                fail(c.name + ": timed out after " + std::to_string(c.check.got) + " of " +
                     std::to_string(c.check.total) + " bytes");
            if (seconds(c.last, now) > o.stall) {
                char text[64];
                std::snprintf(text, sizeof text, " (no data for %g s)", o.stall);
                fail(c.name + ": stalled after " + std::to_string(c.check.got) + " of " +
                     std::to_string(c.check.total) + " bytes" + text);
            }
        }
    }

    // Receives until every reading client has the stream; returns the start time.
    time_point run(sender &s, int device, const std::vector<uint8_t> &pattern)
    {
        int ep = epoll_create1(0);
        size_t left = 0;
        time_point t0 = clock_type::now();
        for (size_t i = 0; i < clients.size(); ++i) {
            client &c = clients[i];
            c.last = t0;
            if (c.staller)
                continue;
            epoll_event ev{EPOLLIN, {}};
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            ++left;
        }
        s.start(device, pattern, o.total());
        for (auto &c : clients)
            if (!c.staller && !c.early.empty())
                take(c, c.early.data(), c.early.size(), t0);
        auto deadline = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.timeout));
        auto checked = t0;
        std::vector<size_t> pending; // TLS clients with decrypted bytes still inside the library
        epoll_event events[64];
        while (left > 0) {
            int n = epoll_wait(ep, events, 64, pending.empty() ? 100 : 0);
            auto now = clock_type::now();
            std::vector<size_t> ready(pending);
            pending.clear();
            for (int i = 0; i < n; ++i)
                ready.push_back(size_t(events[i].data.u64));
            std::sort(ready.begin(), ready.end());
            ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
            for (size_t i : ready) {
                client &c = clients[i];
                if (c.done)
                    continue;
                if (serve(c, now)) {
                    c.done = true, c.done_at = now, --left;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                } else if (c.ssl && SSL_has_pending(c.ssl)) {
                    pending.push_back(i);
                }
            }
            if (s.failed)
                fail(s.error);
            if (seconds(checked, now) > 0.1) {
                check_time(now, deadline);
                checked = now;
            }
        }
        close(ep);
        return t0;
    }

    // After completion nothing more may come for the quiet time.
    void check_quiet()
    {
        auto end = clock_type::now() + std::chrono::milliseconds(long(o.quiet_ms));
        std::vector<pollfd> fds;
        std::vector<client *> who;
        for (auto &c : clients)
            if (!c.staller)
                fds.push_back({c.fd, POLLIN, 0}), who.push_back(&c);
        for (size_t i = 0; i < fds.size(); ++i) // a TLS session may hold decrypted bytes already
            fds[i].revents = who[i]->ssl && SSL_has_pending(who[i]->ssl) ? POLLIN : 0;
        take_extra(fds, who);
        while (!fds.empty()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
            if (ms <= 0 || poll(fds.data(), fds.size(), int(ms)) <= 0)
                return;
            take_extra(fds, who);
        }
    }

    // Reads the clients that poll marked; any byte is one too many.
    void take_extra(std::vector<pollfd> &fds, const std::vector<client *> &who)
    {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            std::string error;
            long n = who[i]->read_some(buf.data(), buf.size(), error);
            if (n > 0 && who[i]->telnet) { // a command may follow; data may not
                if (auto e = who[i]->commands.feed(buf.data(), size_t(n), who[i]->check); !e.empty())
                    fail(e);
                continue;
            }
            if (n > 0)
                fail(who[i]->name + ": " + std::to_string(n) + " extra byte(s) past the end of the " +
                     std::to_string(who[i]->check.total) + "-byte stream");
            if (n != -1) // closed or failed: nothing more can come
                fds[i].fd = -1;
        }
    }
};

// Reads what a staller was sent until the contender has ended its connection
// (true) or sends nothing more for a while (false).
bool ended_by_peer(int fd, std::vector<uint8_t> &buf)
{
    constexpr int idle_ms = 200, longest_ms = 3000;
    auto until = clock_type::now() + std::chrono::milliseconds(longest_ms);
    pollfd p{fd, POLLIN, 0};
    while (clock_type::now() < until && poll(&p, 1, idle_ms) > 0) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

double percentile(std::vector<double> v, double pct)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(std::ceil(pct / 100 * double(v.size())));
    return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

void report(const options &o, std::vector<client> &clients, time_point t0, std::vector<uint8_t> &buf)
{
    std::vector<double> gaps;
    time_point last_done = t0;
    int ended = 0, fast = 0;
    for (auto &c : clients) {
        if (c.staller) {
            ended += ended_by_peer(c.fd, buf);
            continue;
        }
        ++fast;
        gaps.push_back(c.longest_gap * 1000);
        last_done = std::max(last_done, c.done_at);
    }
    double dt = std::max(1e-9, seconds(t0, last_done));
    double mib = double(o.total()) / double(1 << 20);
    std::printf("ok seconds %.4f mib_s_client %.2f mib_s_total %.2f delivered_bytes %llu "
                "gap_p99_ms %.2f gap_max_ms %.2f",
                dt, mib / dt, fast * mib / dt, (unsigned long long)(fast * o.total()),
                percentile(gaps, 99), percentile(gaps, 100));
    if (o.stallers > 0)
        std::printf(" stallers_ended %d", ended);
    if (clients[0].ssl)
        std::printf(" cipher %s tls_version %s", SSL_get_cipher_name(clients[0].ssl),
                    SSL_get_version(clients[0].ssl));
    std::printf("\n");
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: fanout --port P --device-fd FD [--proto raw|ws|tls|wss|telnet] [--clients K]\n"
                         "              [--stallers S] [--mib M] [--seed N] [--settle SEC]\n"
                         "              [--timeout SEC] [--stall SEC] [--quiet-ms MS] [--opcode 0|1|2]\n");
    std::exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    std::map<std::string, double *> reals{{"--mib", &o.mib}, {"--settle", &o.settle},
                                          {"--timeout", &o.timeout}, {"--stall", &o.stall},
                                          {"--quiet-ms", &o.quiet_ms}};
    std::map<std::string, int *> ints{{"--port", &o.port}, {"--device-fd", &o.device_fd},
                                      {"--clients", &o.clients}, {"--stallers", &o.stallers},
                                      {"--opcode", &o.opcode}};
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        if (i + 1 >= argc)
            usage();
        char *end = nullptr;
        const char *value = argv[i + 1];
        if (reals.count(name))
            *reals[name] = std::strtod(value, &end);
        else if (ints.count(name))
            *ints[name] = int(std::strtol(value, &end, 10));
        else if (name == "--seed")
            o.seed = std::strtoull(value, &end, 10);
        else if (name == "--proto")
            o.proto = value, end = const_cast<char *>(value) + std::strlen(value);
        else
            usage();
        if (end == value || *end != '\0')
            usage();
    }
    bool proto_ok = o.proto == "raw" || o.proto == "ws" || o.proto == "tls" || o.proto == "wss" ||
                    o.proto == "telnet";
    if (!proto_ok || o.port <= 0 || o.device_fd < 0 || o.clients < 1 || o.stallers < 0 ||
        o.stallers >= o.clients || o.mib <= 0 || o.opcode < 0 || o.opcode > 2)
        usage();
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    options o = parse(argc, argv);
    if (o.tls()) {
        g_tls_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(g_tls_ctx, SSL_VERIFY_NONE, nullptr); // the bench's own self-signed certificate
    }
    auto pattern = lean::make_pattern(o.seed, o.total(), k_read);
    auto clients = connect_all(o, pattern);
    int device = accept_device(o.device_fd);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    sender s;
    receiver r{o, clients};
    time_point t0 = r.run(s, device, pattern);
    s.thread.join();
    if (s.failed)
        fail(s.error);
    r.check_quiet();
    report(o, clients, t0, r.buf);
    std::fflush(stdout);
    // The device stays open until the caller closes our stdin: it reads the
    // contender's CPU time first, and a closed device would end the contender.
    pollfd in{0, POLLIN, 0};
    poll(&in, 1, k_linger_ms);
    std::_Exit(0);
}
