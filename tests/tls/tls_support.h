// What the TLS tests share: certificates made with the OpenSSL API in a
// temporary directory, the bridge's own contexts built from them, TCP pairs
// on 127.0.0.1, a relay that cuts and joins TLS records on their way, and a
// pair of channels with their output queues and the flusher.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "channel/flusher.h"
#include "common/state.h"
#include "tls/context.h"

namespace tls_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- OpenSSL objects ----

struct openssl_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
    void operator()(SSL *p) const { SSL_free(p); }
};
template <class T> using owned = std::unique_ptr<T, openssl_free>;

enum class key_type { ecdsa_p256, rsa_2048 };

inline owned<EVP_PKEY> make_key(key_type type)
{
    EVP_PKEY *key = type == key_type::rsa_2048
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    return owned<EVP_PKEY>(key);
}

// What a test certificate says about itself.
struct cert_wish {
    std::string name = "serbridge test";
    std::string ip = "127.0.0.1"; // the subjectAltName IP; empty for none
    long valid_from_s = -86400;   // seconds from now
    long valid_until_s = 30L * 86400;
    bool ca = false;
    key_type key = key_type::ecdsa_p256;
    std::string dns = ""; // a subjectAltName DNS name; empty for none
};

struct issued {
    owned<X509> cert;
    owned<EVP_PKEY> key;
};

inline void add_extension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate as wished, signed by issuer, or by its own key when issuer
// is null.
inline issued issue(const cert_wish &wish, const issued *issuer = nullptr)
{
    static std::atomic<long> serial{1};
    issued out{owned<X509>(X509_new()), make_key(wish.key)};
    X509 *cert = out.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), wish.valid_from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert), wish.valid_until_s);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(wish.name.c_str()), -1, -1,
                               0);
    X509 *signer = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_extension(cert, signer, NID_basic_constraints, wish.ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (wish.ca)
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    else
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    std::string alt = wish.ip.empty() ? "" : "IP:" + wish.ip;
    if (!wish.dns.empty())
        alt += (alt.empty() ? "DNS:" : ",DNS:") + wish.dns;
    if (!alt.empty())
        add_extension(cert, signer, NID_subject_alt_name, alt.c_str());
    EVP_PKEY *sign_key = issuer ? issuer->key.get() : out.key.get();
    EXPECT_GT(X509_sign(cert, sign_key, EVP_sha256()), 0);
    return out;
}

inline std::string subject_name(X509 *cert)
{
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
    return text;
}

// Writes the certificates (leaf first) and, when given, the private key
// into one PEM file, owner-only.
inline void write_pem(const fs::path &path, std::vector<X509 *> chain, EVP_PKEY *key)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    for (X509 *cert : chain)
        PEM_write_X509(f, cert);
    if (key)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

// The certificates most tests need: a test CA, a server certificate it
// signed for 127.0.0.1, and an authority nobody trusts. Made once.
struct test_pki {
    issued ca;
    issued server;
    issued stranger_ca;
};

inline const test_pki &pki()
{
    static const test_pki made = [] {
        test_pki p;
        p.ca = issue({.name = "serbridge test CA", .ip = "", .ca = true});
        p.server = issue({.name = "serbridge test server"}, &p.ca);
        p.stranger_ca = issue({.name = "stranger CA", .ip = "", .ca = true});
        return p;
    }();
    return made;
}

// ---- files and the environment ----

// A directory of its own for a test, removed with everything in it.
class temp_dir {
public:
    temp_dir()
    {
        std::string pattern = (fs::temp_directory_path() / "serbridge-tls-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    ~temp_dir()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const fs::path &path() const { return dir; }
    fs::path operator/(const std::string &name) const { return dir / name; }

private:
    fs::path dir;
};

// Works in another directory until it goes out of scope.
class in_directory {
public:
    explicit in_directory(const fs::path &dir) : before(fs::current_path()) { fs::current_path(dir); }
    ~in_directory() { fs::current_path(before); }

private:
    fs::path before;
};

// The client's trust anchors: SSL_CERT_FILE names ca_file, and SSL_CERT_DIR
// an empty directory, so that the system's authorities are not asked.
class trust_only {
public:
    trust_only(const fs::path &ca_file, const fs::path &empty_dir)
    {
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
        setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
    }
    ~trust_only()
    {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
};

// ---- the bridge's contexts ----

// The bridge's server context with chain and key loaded from one PEM file,
// and its client context trusting ca_file, both made by the bridge's own
// set-up and handed over to the test, with the process-wide state left
// clear.
struct bridge_contexts {
    owned<SSL_CTX> server;
    owned<SSL_CTX> client;
};

inline owned<SSL_CTX> take_server_context()
{
    owned<SSL_CTX> ctx(proc::tls_server_ctx);
    proc::tls_server_ctx = nullptr;
    proc::cb_tls_server = false;
    return ctx;
}

inline owned<SSL_CTX> take_client_context()
{
    owned<SSL_CTX> ctx(proc::tls_client_ctx);
    proc::tls_client_ctx = nullptr;
    proc::cb_tls_client = false;
    return ctx;
}

// Makes the server context from a chain (leaf first) and its key, and the
// client context trusting ca.
inline bridge_contexts make_contexts(std::vector<X509 *> chain, EVP_PKEY *key, X509 *ca)
{
    temp_dir dir;
    write_pem(dir / k_tls_cert_file, chain, key);
    write_pem(dir / "ca.pem", {ca}, nullptr);
    fs::create_directory(dir / "no-certs");
    bridge_contexts made;
    {
        in_directory here(dir.path());
        tls_contexts_setup(true, false);
        EXPECT_TRUE(proc::cb_tls_server);
        made.server = take_server_context();
    }
    trust_only trust(dir / "ca.pem", dir / "no-certs");
    tls_contexts_setup(false, true);
    made.client = take_client_context();
    return made;
}

// The contexts for the test PKI's server certificate. Made once.
inline const bridge_contexts &contexts()
{
    static const bridge_contexts made =
        make_contexts({pki().server.cert.get(), pki().ca.cert.get()}, pki().server.key.get(),
                      pki().ca.cert.get());
    return made;
}

// A client context of the bridge limited to one protocol version.
inline owned<SSL_CTX> client_context_for(int version, X509 *ca)
{
    temp_dir dir;
    write_pem(dir / "ca.pem", {ca}, nullptr);
    fs::create_directory(dir / "no-certs");
    trust_only trust(dir / "ca.pem", dir / "no-certs");
    tls_contexts_setup(false, true);
    owned<SSL_CTX> ctx = take_client_context();
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    return ctx;
}

// ---- sockets ----

inline void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Both ends of one TCP connection over 127.0.0.1: {accepted, connected}.
inline std::pair<int, int> tcp_pair()
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 1), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &size), 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {s, c};
}

inline bool send_all(int fd, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Resets the connection of a channel: the channel forgets its socket,
// which is closed with SO_LINGER {1, 0} and no shutdown before, so that the
// peer sees a reset rather than an end of stream.
inline void reset_connection(k_tls_t &chan)
{
    int fd = chan.so.exchange(os::invalid_socket).number();
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

inline int receive_timeout_ms(int fd)
{
    timeval tv{};
    socklen_t size = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size);
    return int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

inline void set_receive_timeout_ms(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ---- the record relay ----

// Carries bytes between two sockets in both directions on a thread of its
// own. Per direction it passes bytes as they come, splits every TLS record
// into pieces sent apart (one byte at a time for a record of up to 64
// bytes, else the header and three slices of the body), or joins records:
// after the first `join_from` records of the direction, which pass alone,
// complete records are held until `join_count` of them are, then leave in
// one send.
class record_relay {
public:
    enum class mode { pass, split, join };
    enum direction { to_server = 0, to_client = 1 };

    // server_side faces the server's socket, client_side the client's. The
    // relay owns both.
    record_relay(int server_side, int client_side) : fd{client_side, server_side}
    {
        // fd[d] is where direction d reads from: to_server reads the client.
        thread = std::thread([this] { run(); });
    }
    ~record_relay()
    {
        stop = true;
        thread.join();
        close_fd(fd[0]);
        close_fd(fd[1]);
    }
    record_relay(const record_relay &) = delete;
    record_relay &operator=(const record_relay &) = delete;

    void set_mode(direction d, mode m, int join_count = 2, uint64_t join_from = 0)
    {
        std::lock_guard<std::mutex> g(lock);
        modes[d] = m;
        joins[d] = join_count;
        join_froms[d] = join_from;
    }
    uint64_t bytes(direction d) const { return carried[d].load(); }
    uint64_t sends(direction d) const { return segments[d].load(); }

private:
    static constexpr size_t k_small_record = 64;

    int source(direction d) const { return fd[d]; }
    int target(direction d) const { return fd[1 - d]; }

    // Length of the complete record at offset, or 0.
    static size_t record_at(const std::vector<uint8_t> &b, size_t offset)
    {
        if (b.size() - offset < 5)
            return 0;
        size_t length = 5 + (size_t(b[offset + 3]) << 8 | b[offset + 4]);
        return b.size() - offset >= length ? length : 0;
    }

    // Counted first: a test that has seen the bytes arrive sees them counted.
    void put(direction d, const uint8_t *p, size_t n)
    {
        carried[d] += n;
        segments[d]++;
        send_all(target(d), p, n);
    }

    void put_split(direction d, const uint8_t *p, size_t n)
    {
        if (n <= k_small_record) {
            for (size_t i = 0; i < n; ++i) {
                put(d, p + i, 1);
                std::this_thread::sleep_for(2ms);
            }
            return;
        }
        size_t cuts[] = {0, 5, 5 + (n - 5) / 3, 5 + 2 * (n - 5) / 3, n};
        for (int i = 0; i < 4; ++i) {
            put(d, p + cuts[i], cuts[i + 1] - cuts[i]);
            std::this_thread::sleep_for(20ms);
        }
    }

    // Moves on what the mode lets go of; at the end everything goes.
    void forward(direction d, bool ending)
    {
        std::vector<uint8_t> &b = pending[d];
        mode m;
        int join_count;
        uint64_t join_from;
        {
            std::lock_guard<std::mutex> g(lock);
            m = modes[d];
            join_count = joins[d];
            join_from = join_froms[d];
        }
        size_t used = 0;
        if (m == mode::split) {
            for (size_t n; (n = record_at(b, used)) != 0; used += n, ++records[d])
                put_split(d, b.data() + used, n);
        } else if (m == mode::join) {
            for (size_t n; records[d] < join_from && (n = record_at(b, used)) != 0; used += n) {
                put(d, b.data() + used, n);
                ++records[d];
            }
            size_t end = used;
            int count = 0;
            for (size_t n; (n = record_at(b, end)) != 0; end += n)
                ++count;
            if (count >= join_count) {
                put(d, b.data() + used, end - used);
                used = end;
                records[d] += uint64_t(count);
            }
        } else {
            used = b.size();
            if (used)
                put(d, b.data(), used);
        }
        if (ending && used < b.size()) {
            put(d, b.data() + used, b.size() - used);
            used = b.size();
        }
        b.erase(b.begin(), b.begin() + long(used));
    }

    void run()
    {
        bool open[2] = {true, true};
        uint8_t chunk[65536];
        while (!stop && (open[0] || open[1])) {
            pollfd p[2] = {{fd[0], short(open[0] ? POLLIN : 0), 0},
                           {fd[1], short(open[1] ? POLLIN : 0), 0}};
            if (poll(p, 2, 20) <= 0)
                continue;
            for (int d = 0; d < 2; ++d) {
                if (!(p[d].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = recv(fd[d], chunk, sizeof chunk, 0);
                if (n > 0) {
                    pending[d].insert(pending[d].end(), chunk, chunk + n);
                    forward(direction(d), false);
                } else if (n == 0 || errno != EINTR) {
                    forward(direction(d), true);
                    shutdown(target(direction(d)), SHUT_WR);
                    open[d] = false;
                }
            }
        }
    }

    int fd[2];
    std::mutex lock;
    mode modes[2] = {mode::pass, mode::pass};
    int joins[2] = {2, 2};
    uint64_t join_froms[2] = {0, 0};
    uint64_t records[2] = {0, 0}; // records passed per direction; relay thread
    std::vector<uint8_t> pending[2];
    std::atomic<uint64_t> carried[2] = {0, 0};
    std::atomic<uint64_t> segments[2] = {0, 0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// ---- channels ----

// Output queue and scratch sizes of a test channel, and the longest that
// any of its receives may wait.
constexpr size_t k_queue_size = 16u << 20;
constexpr size_t k_scratch_size = 65536;
constexpr int k_test_receive_timeout_ms = 10000;

// A server channel and a client channel on a TCP pair over 127.0.0.1,
// directly or through a record relay, each with its output queue and
// scratch buffer, and the flusher over both while the pair lives.
class channel_pair {
    // Declared first, so that they outlive the channels that use them.
    std::vector<uint8_t> server_queue, client_queue;
    std::vector<uint8_t> server_scratch, client_scratch;

public:
    explicit channel_pair(bool relayed = false)
        : server_queue(k_queue_size), client_queue(k_queue_size), server_scratch(k_scratch_size),
          client_scratch(k_scratch_size)
    {
        server.task_id = 1;
        client.task_id = 2;
        server.out_queue.assign(server_queue.data(), server_queue.size());
        client.out_queue.assign(client_queue.data(), client_queue.size());
        server.p_recv = server_scratch.data();
        server.p_recv_size = server_scratch.size();
        client.p_recv = client_scratch.data();
        client.p_recv_size = client_scratch.size();
        auto [s, c] = tcp_pair();
        if (relayed) {
            auto [rs, rc] = tcp_pair(); // the relay's side towards the client
            relay = std::make_unique<record_relay>(c, rs);
            c = rc;
        }
        server_fd = s;
        client_fd = c;
        server_so = os::socket_handle(s);
        client_so = os::socket_handle(c);
        // A receive that waits longer than this is a fault: it fails
        // instead of holding the test.
        set_receive_timeout_ms(s, k_test_receive_timeout_ms);
        set_receive_timeout_ms(c, k_test_receive_timeout_ms);
        server.attach(server_so);
        client.attach(client_so);
        chans[0] = &server;
        chans[1] = &client;
        EXPECT_EQ(flusher_start(chans, 2), 0);
    }
    ~channel_pair()
    {
        flusher_stop();
        server.close_socket();
        client.close_socket();
    }
    channel_pair(const channel_pair &) = delete;
    channel_pair &operator=(const channel_pair &) = delete;

    // Sets up both sessions and runs both handshakes at once, each on a
    // thread of its own; a side that fails shuts its socket down, so that
    // the other does not wait for it. Returns {server result, client result}.
    std::pair<int, int> handshake(SSL_CTX *server_ctx, SSL_CTX *client_ctx,
                                  const char *host_ip = "127.0.0.1")
    {
        EXPECT_EQ(server.setup_tls(server_ctx, server_so, nullptr), 0);
        EXPECT_EQ(client.setup_tls(client_ctx, client_so, host_ip), 0);
        auto side = [](k_tls_t &chan, int (k_tls_t::*run)()) {
            return std::async(std::launch::async, [&chan, run] {
                int r = (chan.*run)();
                if (r != 0)
                    chan.shutdown_socket();
                return r;
            });
        };
        auto s = side(server, &k_tls_t::server_handshake);
        auto c = side(client, &k_tls_t::client_handshake);
        return {s.get(), c.get()};
    }
    std::pair<int, int> handshake()
    {
        return handshake(contexts().server.get(), contexts().client.get());
    }

    k_tls_t server;
    k_tls_t client;
    std::unique_ptr<record_relay> relay;
    int server_fd = -1; // owned by the channels
    int client_fd = -1;
    os::socket_handle server_so, client_so; // the same as the channels take them

private:
    k_tls_t *chans[2];
};

// Receives exactly n plain bytes on a channel, or fewer when it ends.
inline std::string receive_exactly(k_tls_t &chan, size_t n)
{
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        int64_t r = chan.recv(out.data() + got, n - got);
        if (r <= 0)
            break;
        got += size_t(r);
    }
    out.resize(got);
    return out;
}

// n bytes of a pattern that shows where a byte belongs.
inline std::string pattern(size_t n, unsigned seed = 0)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u + seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

// The ClientHello that an OpenSSL client sends first, as bytes.
inline std::string client_hello_bytes()
{
    owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    owned<SSL> s(SSL_new(ctx.get()));
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(s.get(), in, out);
    SSL_connect(s.get());
    std::string hello(size_t(BIO_ctrl_pending(out)), '\0');
    BIO_read(out, hello.data(), int(hello.size()));
    return hello;
}

} // namespace tls_test
