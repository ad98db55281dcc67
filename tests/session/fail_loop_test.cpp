// Sessions whose sends fail on the N-th call, for every N until a run goes
// by without a failure (Boost.Beast's doFailLoop with test::fail_count).
// This executable defines sendmsg, send and write itself: the bridge's
// static library resolves to them, and they fail the chosen call on the
// session's socket and otherwise call the system's. A real session (a raw
// one, a WebSocket one) serves over a socketpair whose peer reads slowly,
// so that its output queue and the flusher are used, while this thread
// sends as the serial reader does. Raw, WebSocket and Telnet sessions each
// frame their sends their own way.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel/flusher.h"
#include "common/state.h"
#include "session/end.h"
#include "session/hub_link.h"
#include "session/receive.h"
#include "session/task.h"
#include "session/telnet.h"
#include "session/websocket.h"
#include "telnet/protocol.h"
#include "websocket/frame.h"

namespace {

// The call that fails, counted on one socket only.
struct fail_count {
    std::atomic<int> fd{-1};
    std::atomic<int> left{0}; // calls until the one that fails; 0: none fails
    std::atomic<bool> fired{false};
    int error = EIO;

    bool fails(int s)
    {
        if (s != fd.load())
            return false;
        int n = left.load();
        while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
        }
        if (n != 1)
            return false;
        fired = true;
        return true;
    }
};

fail_count g_fail;

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace {

// The chosen call fails with the chosen error; every other goes through.
template <typename... A> ssize_t fail_or_call(ssize_t (*next)(int, A...), int s, A... args)
{
    if (g_fail.fails(s)) {
        errno = g_fail.error;
        return -1;
    }
    return next(s, args...);
}

} // namespace

extern "C" ssize_t sendmsg(int s, const msghdr *msg, int flags)
{
    static auto next = real<ssize_t (*)(int, const msghdr *, int)>("sendmsg");
    return fail_or_call(next, s, msg, flags);
}

extern "C" ssize_t send(int s, const void *data, size_t size, int flags)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t, int)>("send");
    return fail_or_call(next, s, data, size, flags);
}

extern "C" ssize_t write(int s, const void *data, size_t size)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    return fail_or_call(next, s, data, size);
}

namespace {

constexpr size_t k_chunk = 1500;
constexpr int k_chunks = 40;
constexpr size_t k_queue_limit = 16 * 1024;
constexpr uint64_t k_receive_size = 4096;
constexpr auto k_end_wait = std::chrono::seconds(5);

// The byte at offset i of what the serial side sends: a gap or a repeat
// anywhere shows.
uint8_t pattern(size_t i) { return uint8_t(i * 7 + i / 251); }

// The hub of one session: what it passes on, and how often the reader was
// told that a session ended. One rig runs at a time.
struct rig_hub {
    std::string passed;
    std::atomic<int> recounts{0};
};
rig_hub *current_hub = nullptr;

const session_hub k_rig_hub = {
    .pass_on =
        [](K_SO_TASK *, const uint8_t *data, uint64_t count) {
            current_hub->passed.append(reinterpret_cast<const char *>(data), count);
            return 0;
        },
    .for_each_serving_other = [](const K_SO_TASK *, void (*)(K_SO_TASK &, void *), void *) {},
    .index_of = [](const K_SO_TASK *) { return -1; },
    .wake_reader = [] {},
    .reader_recount = [] { current_hub->recounts.fetch_add(1); },
};

// One raw session over a socketpair, its worker running the receive path
// to end_session, and a peer that reads slowly.
struct session_rig {
    K_SO_TASK task;
    rig_hub hub;
    std::vector<uint8_t> receive_buffer = std::vector<uint8_t>(k_receive_size);
    std::vector<uint8_t> framing_buffer = std::vector<uint8_t>(k_chunk + 16);
    uint8_t *queue_memory = nullptr;
    int sv[2] = {-1, -1};
    std::string received; // what the peer read
    std::atomic<bool> ended{false};
    std::atomic<bool> heard{false}; // the peer read its first bytes
    end_reason channel_end{};
    std::thread worker, peer;

    session_rig()
    {
        queue_memory = static_cast<uint8_t *>(mmap(nullptr, k_queue_limit, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int small = 4096; // the queue fills soon
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        task.pRAM = receive_buffer.data();
        task.pRAM_send = framing_buffer.data();
        task.tls.p_recv = task.pRAM;
        task.tls.p_recv_size = k_receive_size;
        task.tls.out_queue.assign(queue_memory, k_queue_limit);
        current_hub = &hub;
        task.hub = &k_rig_hub;
        task.cb_active = true;
        task.tls.attach(os::socket_handle(sv[0]));
        task.cb_in_use = true;
        task.cb_serving = true;
    }

    // Starts the worker and the peer, which first sends greeting.
    void start(const std::string &greeting)
    {
        worker = std::thread([this] {
            end_reason why = receive_loop(&task);
            channel_end = task.tls.ended();
            end_session(&task, why);
            ended = true;
        });
        peer = std::thread([this, greeting] {
            if (!greeting.empty())
                ::send(sv[1], greeting.data(), greeting.size(), MSG_NOSIGNAL);
            char buffer[700];
            for (;;) {
                ssize_t r = ::recv(sv[1], buffer, sizeof buffer, 0);
                if (r <= 0)
                    return;
                received.append(buffer, size_t(r));
                heard = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }

    bool wait_end()
    {
        auto deadline = std::chrono::steady_clock::now() + k_end_wait;
        while (!ended && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ended;
    }

    // Ends the session from the peer's side when it still serves, and joins.
    void finish()
    {
        if (!wait_end())
            ::shutdown(sv[1], SHUT_WR);
        worker.join();
        peer.join();
        ::close(sv[1]);
    }

    ~session_rig()
    {
        munmap(queue_memory, k_queue_limit);
        current_hub = nullptr;
    }
};

// A kind of session as the loop drives it: how the task becomes one, as
// its opening leaves it, and how the peer takes its payload out of what it
// read (false when what it read is not that kind's stream).
struct kind_case {
    const char *name;
    void (*open)(K_SO_TASK &task);
    bool (*payload)(const std::string &stream, std::string *out);
    // What the peer sends first, which the session answers before any
    // data goes: its answer counts among the sends.
    std::string greeting;
};

void PrintTo(const kind_case &k, std::ostream *os) { *os << k.name; }

void open_raw(K_SO_TASK &) {}

bool raw_payload(const std::string &stream, std::string *out)
{
    *out = stream;
    return true;
}

// An RFC 6455 session that sends binary frames, as its handshake leaves it.
void open_websocket(K_SO_TASK &task)
{
    k_ws_t &ws = task.make_state<k_ws_t>();
    std::lock_guard<std::mutex> g(task.ev_send);
    ws.version = k_ws_version_rfc6455;
    ws.reset_connection();
    ws.opcode_forced = k_ws_op_binary;
    ws.send_version = k_ws_version_rfc6455;
    task.kind = &k_websocket_kind;
}

// Whole unmasked binary frames with a 16-bit length (each chunk is one),
// the last one perhaps cut short by the session's end.
bool websocket_payload(const std::string &stream, std::string *out)
{
    out->clear();
    size_t at = 0;
    while (at + 4 <= stream.size()) {
        auto byte = [&](size_t i) { return uint8_t(stream[at + i]); };
        if (byte(0) == 0x80 + k_ws_op_pong && byte(1) <= k_ws_control_max) {
            at += 2 + byte(1); // the answer to the greeting's ping
            continue;
        }
        if (byte(0) != 0x82 || byte(1) != 126)
            return false;
        size_t size = size_t(byte(2)) << 8 | byte(3);
        out->append(stream, at + 4, size);
        at += 4 + size;
    }
    return true;
}

// A Telnet session opened as detection opens it: its opening negotiation
// is the first send, and the data's 0xFF bytes go doubled.
void open_telnet(K_SO_TASK &task) { k_telnet_kind.open(&task, 0); }

// The data of a Telnet stream: commands and negotiations left out, a
// doubled 0xFF one data byte.
bool telnet_payload(const std::string &stream, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < stream.size(); ++i) {
        uint8_t b = uint8_t(stream[i]);
        if (b != k_tn_iac) {
            out->push_back(char(b));
            continue;
        }
        if (i + 1 >= stream.size())
            return true; // cut by the end
        uint8_t verb = uint8_t(stream[++i]);
        if (verb == k_tn_iac)
            out->push_back(char(b));
        else if (verb >= k_tn_will && verb <= k_tn_dont)
            ++i; // its option
        else if (verb == k_tn_sb) {
            while (i + 1 < stream.size() &&
                   !(uint8_t(stream[i]) == k_tn_iac && uint8_t(stream[i + 1]) == k_tn_se))
                ++i;
            ++i; // its IAC SE
        }
    }
    return true;
}

const kind_case k_kinds[] = {
    {"Raw", open_raw, raw_payload, ""},
    // A ping of "ping", masked with the key 1 2 3 4, as a client sends it.
    {"WebSocket", open_websocket, websocket_payload,
     std::string("\x89\x84\x01\x02\x03\x04", 6) + "qkmc"},
    {"Telnet", open_telnet, telnet_payload, ""},
};

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// What one run with the N-th send failing showed.
struct run_result {
    bool fired = false;
    std::string failures; // what went wrong, for the test's message
};

run_result run_with_failure(const kind_case &kind, int n)
{
    run_result out;
    session_rig rig;
    k_tls_t *channels[1] = {&rig.task.tls};
    if (flusher_start(channels, 1) != 0)
        return {false, "no flusher"};
    g_fail.fired = false;
    g_fail.left = n;
    g_fail.fd = rig.sv[0];
    kind.open(rig.task); // what the opening sends counts among the sends
    rig.start(kind.greeting);
    auto answered = std::chrono::steady_clock::now() + k_end_wait;
    while (!kind.greeting.empty() && !rig.heard && !rig.ended &&
           std::chrono::steady_clock::now() < answered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint8_t> data(k_chunk);
    size_t offered = 0; // bytes send_data said went out or wait
    bool stopped = false;
    for (int c = 0; c < k_chunks && !stopped; ++c) {
        for (size_t i = 0; i < k_chunk; ++i)
            data[i] = pattern(size_t(c) * k_chunk + i);
        // As the serial reader does: no more while the session's queue
        // still holds bytes.
        while (flusher_queued_sessions() > 0 && !rig.ended)
            flusher_wait_room(1, 50);
        send_outcome o = rig.task.send_data(data.data(), k_chunk);
        if (o.what == send_outcome::sent)
            offered += k_chunk;
        else
            stopped = true;
    }
    if (!g_fail.fired) {
        // Nothing failed: every byte reaches the peer, then it closes.
        auto deadline = std::chrono::steady_clock::now() + k_end_wait;
        while (flusher_queued_sessions() > 0 && std::chrono::steady_clock::now() < deadline)
            flusher_wait_room(1, 50);
        ::shutdown(rig.sv[1], SHUT_WR);
    }
    bool ended_alone = rig.wait_end();
    rig.finish();
    flusher_stop();
    g_fail.fd = -1;
    out.fired = g_fail.fired;
    auto fail = [&out](const std::string &what) { out.failures += what + "; "; };
    if (!ended_alone)
        fail("the session did not end");
    if (rig.hub.recounts != 1)
        fail("ended " + std::to_string(rig.hub.recounts.load()) + " times");
    if (out.fired && (rig.channel_end.cause != end_cause::send_failed ||
                      rig.channel_end.error != -g_fail.error))
        fail("ended without its failed send as the reason");
    std::string payload;
    if (!kind.payload(rig.received, &payload))
        fail("the peer read no " + std::string(kind.name) + " stream");
    if (!out.fired && payload.size() != offered)
        fail("received " + std::to_string(payload.size()) + " of " + std::to_string(offered) +
             " bytes");
    if (payload.size() > offered)
        fail("more received than was sent");
    for (size_t i = 0; i < payload.size(); ++i)
        if (uint8_t(payload[i]) != pattern(i)) {
            fail("a gap in the stream at byte " + std::to_string(i));
            break;
        }
    if (rig.task.tls.out_queue.size() != 0 || !all_zero(rig.queue_memory, k_queue_limit))
        fail("the queue's memory did not come back wiped");
    if (rig.task.cb_serving || rig.task.tls.so.load().valid())
        fail("the session still serves");
    return out;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class FailLoop : public testing::TestWithParam<kind_case> {
protected:
    static void SetUpTestSuite()
    {
        proc::buffer_size = k_receive_size;
        proc::read_size = k_chunk + 16; // the framing buffer
        proc::cb_messages = false;
    }
};

// A session whose N-th send on its socket fails, from the serial side's
// direct send or from the flusher's: it ends once, for that send's
// failure, which is said once; its peer never sees a byte out of order;
// its queue's memory is wiped.
TEST_P(FailLoop, EndsOnceForTheFailedSend)
{
    int n = 1;
    for (;; ++n) {
        testing::internal::CaptureStdout();
        run_result r = run_with_failure(GetParam(), n);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.failures, "") << "N = " << n << "\n" << said;
        EXPECT_EQ(count_of(said, "SO_SEND_FLAGS"), r.fired ? 1u : 0u) << "N = " << n << said;
        if (!r.fired || !r.failures.empty())
            break;
    }
    EXPECT_GT(n, k_chunks / 2); // the loop went past the direct sends
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailLoop, testing::ValuesIn(k_kinds),
                         [](const testing::TestParamInfo<kind_case> &i) { return i.param.name; });

} // namespace
