// The TLS paths of the channel between a server and a client channel on
// 127.0.0.1, with a relay that cuts and joins records where a test needs a
// given segmenting: the handshakes of both protocol versions, receives of
// split and joined records, large and concurrent sends, key updates during a
// stream, the ends of a session and the server's handshake time limit.
#include "tests/tls/tls_support.h"

#include <openssl/err.h>

namespace {

using namespace tls_test;

using relay_mode = record_relay::mode;
constexpr auto to_server = record_relay::to_server;
constexpr auto to_client = record_relay::to_client;

constexpr auto k_limit = std::chrono::milliseconds(k_tls_t::k_tls_handshake_timeout_ms);
// The accept loop's detection time-out on a new connection.
constexpr int k_detect_timeout_ms = 500;

struct version_case {
    const char *name;
    int version;
};
const version_case k_versions[] = {{"tls12", TLS1_2_VERSION}, {"tls13", TLS1_3_VERSION}};

std::string version_name(const testing::TestParamInfo<version_case> &info)
{
    return info.param.name;
}

// A pair with both handshakes done at the given version.
struct session : channel_pair {
    explicit session(int version, bool relayed = false) : channel_pair(relayed)
    {
        client_ctx = client_context_for(version, pki().ca.cert.get());
        auto [s, c] = handshake(contexts().server.get(), client_ctx.get());
        EXPECT_EQ(s, 0);
        EXPECT_EQ(c, 0);
    }
    owned<SSL_CTX> client_ctx;
};

int64_t send_text(k_tls_t &chan, const std::string &text)
{
    return chan.send(text.data(), text.size());
}

// One receive of up to size bytes, as text.
std::string receive_once(k_tls_t &chan, size_t size, int64_t *result = nullptr)
{
    std::string buffer(size, '\0');
    int64_t r = chan.recv(buffer.data(), size);
    if (result)
        *result = r;
    buffer.resize(r > 0 ? size_t(r) : 0);
    return buffer;
}

// ---- handshakes ----

class Handshake : public testing::TestWithParam<version_case> {};

TEST_P(Handshake, CompletesAndCarriesBytesBothWays)
{
    session s(GetParam().version);
    EXPECT_EQ(SSL_version(s.server.ssl.load()), GetParam().version);
    EXPECT_EQ(s.server.refs.load(), 1);
    EXPECT_EQ(s.client.refs.load(), 1);
    std::string up = pattern(1000, 1), down = pattern(70000, 2);
    EXPECT_EQ(send_text(s.client, up), int64_t(up.size()));
    EXPECT_EQ(receive_exactly(s.server, up.size()), up);
    EXPECT_EQ(send_text(s.server, down), int64_t(down.size()));
    EXPECT_EQ(receive_exactly(s.client, down.size()), down);
}

// The server's p_recv holds less than its first flight: the flight leaves
// in several pieces before the server reads again.
TEST_P(Handshake, ServerFlightLargerThanScratchLeavesWhole)
{
    channel_pair pair(true);
    pair.server.p_recv_size = 128;
    owned<SSL_CTX> client = client_context_for(GetParam().version, pki().ca.cert.get());
    auto [s, c] = pair.handshake(contexts().server.get(), client.get());
    EXPECT_EQ(s, 0);
    EXPECT_EQ(c, 0);
    EXPECT_GT(pair.relay->bytes(to_client), 4 * pair.server.p_recv_size);
    EXPECT_EQ(send_text(pair.client, "after"), 5);
    EXPECT_EQ(receive_exactly(pair.server, 5), "after");
}

INSTANTIATE_TEST_SUITE_P(Versions, Handshake, testing::ValuesIn(k_versions), version_name);

// TLS 1.3 lets the client send right behind its Finished; the relay hands
// the server the Finished and that record in one segment. The server's
// handshake takes both in; its first receive returns the client's bytes
// without reading the socket, which by then is closed.
TEST(HandshakeEdges, ClientDataBehindFinishedNeedsNoSocketRead)
{
    channel_pair pair(true);
    // Records to the server: the ClientHello passes; the ChangeCipherSpec
    // record, the Finished and the first data record leave together.
    pair.relay->set_mode(to_server, relay_mode::join, 3, 1);
    owned<SSL_CTX> client = client_context_for(TLS1_3_VERSION, pki().ca.cert.get());
    ASSERT_EQ(pair.server.setup_tls(contexts().server.get(), pair.server_so, nullptr), 0);
    ASSERT_EQ(pair.client.setup_tls(client.get(), pair.client_so, "127.0.0.1"), 0);
    auto server = std::async(std::launch::async, [&] { return pair.server.server_handshake(); });
    ASSERT_EQ(pair.client.client_handshake(), 0);
    EXPECT_EQ(send_text(pair.client, "right behind"), 12);
    ASSERT_EQ(server.get(), 0);
    pair.relay.reset(); // from now on a socket read finds the end
    int64_t r = 0;
    EXPECT_EQ(receive_once(pair.server, 100, &r), "right behind");
    EXPECT_EQ(r, 12);
}

// A server with no session tickets sends nothing after its Finished; the
// client's handshake ends without waiting for the server to speak.
TEST(HandshakeEdges, ClientDoesNotWaitForServerToSpeakFirst)
{
    owned<SSL_CTX> server_ctx = make_contexts({pki().server.cert.get()}, pki().server.key.get(),
                                              pki().ca.cert.get())
                                    .server;
    SSL_CTX_set_num_tickets(server_ctx.get(), 0);
    owned<SSL_CTX> client = client_context_for(TLS1_3_VERSION, pki().ca.cert.get());
    channel_pair pair;
    auto start = std::chrono::steady_clock::now();
    auto [s, c] = pair.handshake(server_ctx.get(), client.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(send_text(pair.server, "late"), 4);
    EXPECT_EQ(receive_exactly(pair.client, 4), "late");
}

// How a client ends its side during the server handshake.
struct closing_case {
    const char *name;
    bool full_hello;   // the whole ClientHello before the end, else half
    bool reset;        // a reset (with the server's flight unread), else a FIN
    int wsa_error;     // what the server's channel then holds
};

class PeerCloses : public testing::TestWithParam<closing_case> {};

TEST_P(PeerCloses, DuringServerHandshake)
{
    const closing_case &k = GetParam();
    channel_pair pair;
    ASSERT_EQ(pair.server.setup_tls(contexts().server.get(), pair.server_so, nullptr), 0);
    auto server = std::async(std::launch::async, [&] { return pair.server.server_handshake(); });
    std::string hello = client_hello_bytes();
    ASSERT_TRUE(send_all(pair.client_fd, hello.data(), k.full_hello ? hello.size() : hello.size() / 2));
    if (k.reset) {
        pollfd p{pair.client_fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1); // the server's flight has come
        std::this_thread::sleep_for(50ms);
        reset_connection(pair.client);
    } else {
        shutdown(pair.client_fd, SHUT_WR);
    }
    EXPECT_EQ(server.get(), -1);
    EXPECT_EQ(pair.server.tls_error.load(), 0);
    EXPECT_EQ(pair.server.wsa_error, k.wsa_error);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PeerCloses,
    testing::Values(closing_case{"FinInsideTheHello", false, false, 0},
                    closing_case{"ResetAfterTheServerFlight", true, true, ECONNRESET}),
    [](const testing::TestParamInfo<closing_case> &info) { return info.param.name; });

TEST(HandshakeEdges, NoScratchBufferFailsWithALine)
{
    for (bool server_side : {true, false}) {
        channel_pair pair;
        k_tls_t &chan = server_side ? pair.server : pair.client;
        SSL_CTX *ctx = server_side ? contexts().server.get() : contexts().client.get();
        ASSERT_EQ(chan.setup_tls(ctx, server_side ? pair.server_so : pair.client_so, nullptr), 0);
        chan.p_recv = nullptr;
        testing::internal::CaptureStdout();
        int r = server_side ? chan.server_handshake() : chan.client_handshake();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "p_recv or p_recv_size not set\n");
        EXPECT_EQ(r, -1);
        EXPECT_EQ(chan.tls_error.load(), -1);
        EXPECT_EQ(chan.refs.load(), 1) << "the handshake gave its use back";
    }
}

TEST(HandshakeEdges, HandshakeWithoutSessionFails)
{
    channel_pair pair;
    EXPECT_EQ(pair.server.server_handshake(), -1);
    EXPECT_EQ(pair.server.tls_error.load(), -1);
    EXPECT_EQ(pair.client.client_handshake(), -1);
    EXPECT_EQ(pair.client.tls_error.load(), -1);
}

TEST(Setup, FailureLeavesAPlainChannelOnItsSocket)
{
    channel_pair pair;
    EXPECT_EQ(pair.server.setup_tls(nullptr, pair.server_so, nullptr), -1);
    EXPECT_EQ(pair.server.ssl.load(), nullptr);
    EXPECT_EQ(pair.server.so.load().number(), pair.server_fd);
    // A client must be able to check the host it was given; a name longer
    // than a server name may be (255 bytes) refuses the session instead of
    // skipping the check.
    std::string too_long(256, 'a');
    EXPECT_EQ(pair.client.setup_tls(contexts().client.get(), pair.client_so, too_long.c_str()), -1);
    EXPECT_EQ(pair.client.ssl.load(), nullptr);
    EXPECT_EQ(send_text(pair.client, "plain"), 5);
    EXPECT_EQ(receive_exactly(pair.server, 5), "plain");
}

// ---- the server handshake's time limit ----

// A client that sends its ClientHello and then nothing, or trickles it a
// byte at a time, each byte well inside the detection time-out.
struct slow_case {
    const char *name;
    bool trickle;
};

class HandshakeLimit : public testing::TestWithParam<slow_case> {};

TEST_P(HandshakeLimit, EndsTheSessionWithALine)
{
    channel_pair pair;
    set_receive_timeout_ms(pair.server_fd, k_detect_timeout_ms);
    ASSERT_EQ(pair.server.setup_tls(contexts().server.get(), pair.server_so, nullptr), 0);
    std::string hello = client_hello_bytes();
    std::atomic<bool> stop{false};
    std::thread client([&] {
        if (!GetParam().trickle) {
            send_all(pair.client_fd, hello.data(), hello.size());
            return;
        }
        for (size_t i = 0; i < hello.size() && !stop; ++i) {
            send_all(pair.client_fd, &hello[i], 1);
            std::this_thread::sleep_for(300ms);
        }
    });
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    int r = pair.server.server_handshake();
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    stop = true;
    client.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(pair.server.tls_error.load(), 0);
    EXPECT_EQ(pair.server.wsa_error, EAGAIN);
    EXPECT_GE(took, k_limit - 20ms);
    EXPECT_LT(took, k_limit + 1500ms);
    char line[160];
    snprintf(line, sizeof line,
             "\n!! server_01  TLS handshake not done within %lld ms: session ended  so %i %i\n",
             static_cast<long long>(k_limit.count()), pair.server_fd, pair.server_fd);
    EXPECT_EQ(out, line);
    EXPECT_EQ(receive_timeout_ms(pair.server_fd), k_detect_timeout_ms);
}

INSTANTIATE_TEST_SUITE_P(Clients, HandshakeLimit,
                         testing::Values(slow_case{"Silent", false}, slow_case{"Trickling", true}),
                         [](const testing::TestParamInfo<slow_case> &info) {
                             return info.param.name;
                         });

// A handshake done in time leaves the caller's time-out as it found it.
TEST(HandshakeLimitEdges, FastHandshakePutsBackTheCallersTimeout)
{
    channel_pair pair;
    set_receive_timeout_ms(pair.server_fd, k_detect_timeout_ms);
    auto [s, c] = pair.handshake();
    EXPECT_EQ(s, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(receive_timeout_ms(pair.server_fd), k_detect_timeout_ms);
}

// ---- receive ----

// One record that reaches the server in pieces: byte by byte for a small
// one, in four parts for a large one. One receive returns all of it.
class SplitRecord : public testing::TestWithParam<size_t> {};

TEST_P(SplitRecord, ComesWholeInOneResult)
{
    session s(TLS1_3_VERSION, true);
    s.relay->set_mode(to_server, relay_mode::split);
    std::string text = pattern(GetParam(), 3);
    uint64_t sends_before = s.relay->sends(to_server);
    auto got = std::async(std::launch::async, [&] { return receive_once(s.server, 20000); });
    EXPECT_EQ(send_text(s.client, text), int64_t(text.size()));
    EXPECT_EQ(got.get(), text);
    EXPECT_GE(s.relay->sends(to_server) - sends_before, 4u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SplitRecord, testing::Values(size_t(1), size_t(40), size_t(16000)));

TEST(Receive, TwoRecordsInOneSegmentComeInOneResult)
{
    session s(TLS1_3_VERSION, true);
    s.relay->set_mode(to_server, relay_mode::join, 2);
    uint64_t sends_before = s.relay->sends(to_server);
    EXPECT_EQ(send_text(s.client, "first record, "), 14);
    EXPECT_EQ(send_text(s.client, "second record"), 13);
    EXPECT_EQ(receive_once(s.server, 1000), "first record, second record");
    EXPECT_EQ(s.relay->sends(to_server) - sends_before, 1u);
}

TEST(Receive, SmallBufferTakesARecordInTurns)
{
    session s(TLS1_2_VERSION);
    std::string text = pattern(100, 4);
    EXPECT_EQ(send_text(s.client, text), 100);
    std::string got;
    for (int i = 0; i < 4; ++i) {
        int64_t r = 0;
        got += receive_once(s.server, 30, &r);
        EXPECT_EQ(r, i < 3 ? 30 : 10);
    }
    EXPECT_EQ(got, text);
}

// How a session ends as its receive sees it.
struct ending_case {
    const char *name;
    void (*end)(k_tls_t &client);
    int64_t result; // what the server's receive returns
    int tls_error;
    int wsa_error;
};

void send_close_notify(k_tls_t &client)
{
    std::lock_guard<std::mutex> g(client.ev_tls);
    SSL_shutdown(client.ssl.load());
    char alert[256];
    int n = BIO_read(client.bio_out, alert, sizeof alert);
    ASSERT_GT(n, 0);
    client.sock_send(alert, uint64_t(n));
}

void close_peer_socket(k_tls_t &client) { client.shutdown_socket(); }

void reset_peer_socket(k_tls_t &client) { reset_connection(client); }

void send_no_record(k_tls_t &client)
{
    client.sock_send("GET / HTTP/1.1\r\n\r\n", 18);
}

class SessionEnds : public testing::TestWithParam<ending_case> {};

TEST_P(SessionEnds, AsTheReceiveSeesThem)
{
    session s(TLS1_3_VERSION);
    EXPECT_EQ(send_text(s.client, "last"), 4);
    EXPECT_EQ(receive_exactly(s.server, 4), "last");
    GetParam().end(s.client);
    int64_t r = 0;
    receive_once(s.server, 100, &r);
    EXPECT_EQ(r, GetParam().result);
    EXPECT_EQ(s.server.tls_error.load(), GetParam().tls_error);
    EXPECT_EQ(s.server.wsa_error, GetParam().wsa_error);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEnds,
    testing::Values(ending_case{"CloseNotify", send_close_notify, 0, SSL_ERROR_ZERO_RETURN, 0},
                    ending_case{"SocketClosed", close_peer_socket, 0, 0, 0},
                    ending_case{"SocketReset", reset_peer_socket, -ECONNRESET, 0, ECONNRESET},
                    ending_case{"NoRecord", send_no_record, -EPROTO, SSL_ERROR_SSL, 0}),
    [](const testing::TestParamInfo<ending_case> &info) { return info.param.name; });

// A receive blocked in the socket, as the session's worker waits for its
// peer. Returns its result when it ends.
std::future<int64_t> blocked_receive(k_tls_t &chan)
{
    std::promise<void> started;
    std::future<void> running = started.get_future();
    auto got = std::async(std::launch::async, [&chan, started = std::move(started)]() mutable {
        started.set_value();
        int64_t r = 0;
        receive_once(chan, 100, &r);
        return r;
    });
    running.wait();
    std::this_thread::sleep_for(100ms); // inside the socket receive by now
    return got;
}

// The bridge stopping: another thread shuts the socket down under a
// blocked receive, which fails; the owner's close_socket then ends the
// session and frees it.
TEST(Receive, ShutdownFromAnotherThreadEndsABlockedReceive)
{
    session s(TLS1_3_VERSION);
    std::future<int64_t> got = blocked_receive(s.server);
    std::thread([&] { s.server.shutdown_socket(); }).join();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_LE(got.get(), 0);
    EXPECT_EQ(s.server.refs.load(), 1);
    s.server.close_socket();
    EXPECT_EQ(s.server.ssl.load(), nullptr);
    EXPECT_EQ(s.server.refs.load(), 0);
}

// close_socket on another thread while the owner's receive still holds
// the session: the channel lets go of it at once, and the receive, ending
// last, frees it. The descriptor stays with the test, which shuts it down
// and closes it after the receive: closing it under a receive on another
// thread would race for the descriptor number.
TEST(Receive, SessionEndedUnderABlockedReceiveIsFreedByTheReceive)
{
    session s(TLS1_3_VERSION);
    std::future<int64_t> got = blocked_receive(s.server);
    int fd = s.server.so.exchange(os::invalid_socket).number();
    std::thread([&] {
        s.server.close_socket();
        EXPECT_EQ(s.server.ssl.load(), nullptr);
        EXPECT_EQ(s.server.refs.load(), 1) << "the receive still holds its use";
        shutdown(fd, SHUT_RDWR);
    }).join();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), 0);
    EXPECT_EQ(s.server.tls_error.load(), 0);
    EXPECT_EQ(s.server.refs.load(), 0);
    close(fd);
}

// ---- send ----

class LargeSend : public testing::TestWithParam<size_t> {};

TEST_P(LargeSend, ArrivesWholeAndReturnsItsSize)
{
    session s(TLS1_3_VERSION);
    std::string text = pattern(GetParam(), 5);
    auto got = std::async(std::launch::async, [&] { return receive_exactly(s.client, text.size()); });
    EXPECT_EQ(send_text(s.server, text), int64_t(text.size()));
    EXPECT_EQ(got.get(), text);
}

// Around one record and one SSL_write piece (196608 bytes), and more than
// two pieces.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeSend,
                         testing::Values(size_t(1), size_t(16384), size_t(16385), size_t(196608),
                                         size_t(196609), size_t(2 * 196608 + 100000)));

// Several threads send whole messages at once, some longer than one
// SSL_write piece; each message arrives in one piece, and each thread's
// messages in their order.
TEST(Send, SeveralThreadsNeverInterleaveTheirMessages)
{
    constexpr int k_threads = 4, k_messages = 12;
    const size_t sizes[] = {100, 5000, 200000, 70000};
    session s(TLS1_3_VERSION);
    auto message = [&](int thread, int seq) {
        size_t n = sizes[(thread + seq) % 4];
        std::string m(8, '\0');
        m[0] = char(thread);
        memcpy(&m[1], &seq, 4);
        memcpy(&m[5], &n, 3);
        return m + pattern(n, unsigned(thread * 1000 + seq));
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < k_threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < k_messages; ++i) {
                std::string m = message(t, i);
                EXPECT_EQ(send_text(s.server, m), int64_t(m.size()));
            }
        });
    // What is wrong with the stream, or nothing.
    auto check = [&]() -> std::string {
        int next[k_threads] = {};
        for (int i = 0; i < k_threads * k_messages; ++i) {
            std::string head = receive_exactly(s.client, 8);
            if (head.size() != 8)
                return "the stream ended before message " + std::to_string(i);
            int t = head[0], seq = 0;
            size_t n = 0;
            memcpy(&seq, &head[1], 4);
            memcpy(&n, &head[5], 3);
            if (t < 0 || t >= k_threads || seq != next[t]++)
                return "message " + std::to_string(i) + " is cut or out of order";
            if (head + receive_exactly(s.client, n) != message(t, seq))
                return "message " + std::to_string(i) + " is mixed with another";
        }
        return "";
    };
    std::string wrong = check();
    if (!wrong.empty())
        s.client.shutdown_socket(); // senders that still wait for room end
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(wrong, "");
}

// A key update that the client asks for is answered by the server's
// receive; the answer waits in the output and leaves ahead of the next
// send's records, which use the new keys.
TEST(KeyUpdate, AnswerLeavesAheadOfTheNextSend)
{
    session s(TLS1_3_VERSION);
    for (int i = 0; i < 3; ++i) {
        {
            std::lock_guard<std::mutex> g(s.client.ev_tls);
            ASSERT_EQ(SSL_key_update(s.client.ssl.load(), SSL_KEY_UPDATE_REQUESTED), 1);
        }
        EXPECT_EQ(send_text(s.client, "ping"), 4);
        EXPECT_EQ(receive_exactly(s.server, 4), "ping");
        EXPECT_EQ(send_text(s.server, "pong"), 4);
        EXPECT_EQ(receive_exactly(s.client, 4), "pong");
    }
}

// The same while the server streams to the client from another thread:
// the answers that the server's receive writes land between the stream's
// records, never inside them, and the stream stays readable.
TEST(KeyUpdate, AnswersDuringAStreamKeepItWhole)
{
    constexpr size_t k_piece = 100000, k_pieces = 40;
    session s(TLS1_3_VERSION);
    std::atomic<bool> done{false};
    std::thread receiver([&] { // the server's worker takes the pings
        while (!done && receive_exactly(s.server, 4) == "ping") {
        }
    });
    std::thread pinger([&] {
        while (!done) {
            {
                std::lock_guard<std::mutex> g(s.client.ev_tls);
                SSL_key_update(s.client.ssl.load(), SSL_KEY_UPDATE_REQUESTED);
            }
            send_text(s.client, "ping");
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread streamer([&] {
        for (size_t i = 0; i < k_pieces; ++i) {
            std::string piece = pattern(k_piece, unsigned(i));
            EXPECT_EQ(send_text(s.server, piece), int64_t(k_piece));
        }
    });
    size_t whole = 0;
    while (whole < k_pieces && receive_exactly(s.client, k_piece) == pattern(k_piece, unsigned(whole)))
        ++whole;
    done = true;
    s.client.shutdown_socket(); // ends the server's receive, and a stream cut short
    streamer.join();
    pinger.join();
    receiver.join();
    EXPECT_EQ(whole, k_pieces);
}

} // namespace
