// The TLS transport of the channel: set-up, the two handshakes, receive,
// send, goodbye and the release of the session. Every one of them runs the
// engine (tls/engine.h) through one loop, drive: a library call, then what
// it wrote goes to the socket at once (handshake messages, key update
// answers and alerts as much as records), then, when it wants input, the
// input is fetched in the operation's way and the call made again.
//
// A session object is freed by its last user: the channel holds one use
// while `ssl` is set, and each operation takes one for its duration. A use
// is taken only under ev_tls while `ssl` still names the object, so an
// operation that started on a session that has since ended gives up
// without touching it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "channel/channel.h"
#include "common/clock.h"
#include "common/console.h"
#include "os/sockopt.h"
#include "tls/engine.h"

namespace {

// The largest piece of plain data handed to one SSL_write.
constexpr uint64_t k_tls_write_piece = 0x30000;

using lock_t = std::unique_lock<std::mutex>;

int clamp_int(uint64_t n)
{
    return int(std::min<uint64_t>(n, INT_MAX));
}

// Takes a use of s for an operation; the caller holds ev_tls. False (with
// tls_error -1) when the channel no longer holds s.
bool enter(k_tls_t &t, SSL *s)
{
    if (!s || t.ssl.load() != s) {
        t.tls_error = -1;
        return false;
    }
    if (t.refs.fetch_add(1) <= 0) {
        t.refs.fetch_sub(1);
        t.tls_error = -1;
        return false;
    }
    return true;
}

// Drops a use of s; the last user frees it.
void leave(k_tls_t &t, SSL *s)
{
    if (t.refs.fetch_sub(1) == 1)
        tls_engine_free(s);
}

// Hands what the engine wrote to the socket. 0, or the -errno of the
// socket side (the session is over, or its queue is full). Under ev_tls:
// no other operation appends to the output meanwhile.
int64_t send_output(k_tls_t &t, uint32_t gen)
{
    BUF_MEM *buf = tls_output(t.bio_out);
    if (!buf || buf->length == 0)
        return 0;
    int64_t sent = t.sock_send(gen, buf->data, buf->length);
    tls_output_clear(t.bio_out, buf);
    return sent < 0 ? sent : 0;
}

// The result of an operation the engine did not complete: 0 for the
// peer's close_notify, else -EPROTO with the code and the reason kept.
int64_t engine_failed(k_tls_t &t, SSL *s, const tls_step &step)
{
    t.tls_error = step.code;
    if (step.want == tls_want::closed)
        return 0;
    t.tls_reason = tls_failure_reason(s);
    return -EPROTO;
}

// The one loop over the engine. Runs op until the engine is done with it;
// after every step its output goes to the socket, and when it wants input,
// fetch(lock) gets some (and may let go of ev_tls while it waits). Returns
// op's positive result, 0 when the peer closed, or -errno. Under ev_tls.
template <class Op, class Fetch>
int64_t drive(k_tls_t &t, SSL *s, uint32_t gen, lock_t &lock, Op op, Fetch fetch)
{
    for (;;) {
        tls_step step = tls_perform(s, op);
        if (step.want != tls_want::failed)
            tls_answer_now(s);
        int64_t out = send_output(t, gen);
        if (step.want == tls_want::done)
            return out < 0 ? out : step.result;
        if (step.want != tls_want::input)
            return engine_failed(t, s, step);
        if (out < 0)
            return out;
        int64_t fed = fetch(lock);
        if (fed <= 0)
            return fed;
    }
}

// Bytes received into the scratch buffer, put into the session's input
// with ev_tls held again. 1, or -ENOTCONN when the session was ended
// meanwhile, or -EPROTO when the input could not take them.
int64_t take_input(k_tls_t &t, SSL *s, int64_t n)
{
    if (t.ssl.load() != s) {
        t.tls_error = -1;
        return -ENOTCONN;
    }
    ERR_clear_error();
    int w = tls_input_put(t.bio_in, t.p_recv, size_t(n));
    if (w <= 0) {
        t.tls_error = tls_error_of(s, w);
        return -EPROTO;
    }
    t.tls_fed.notify_all();
    return 1;
}

// The socket's receive time-out while a handshake runs: each receive waits
// at most the time left, and the time-out that the caller had set (the
// detection time-out of a new connection) is put back at the end.
class handshake_clock {
public:
    handshake_clock(os::socket_handle so, int64_t limit_ms)
        : so(so), end_ms(monotonic_ms() + limit_ms)
    {
        cb_saved = os::get_receive_timeout(so, &saved_ms) == 0;
    }
    ~handshake_clock()
    {
        if (cb_saved)
            os::set_receive_timeout(so, saved_ms);
    }
    handshake_clock(const handshake_clock &) = delete;
    handshake_clock &operator=(const handshake_clock &) = delete;

    // Lets the next receive wait for what is left of the time. False when
    // nothing is left.
    bool arm()
    {
        int64_t left = end_ms - monotonic_ms();
        if (left <= 0)
            return false;
        return os::set_receive_timeout(so, int(left)) == 0;
    }

private:
    os::socket_handle so;
    int64_t end_ms;
    int saved_ms = 0;
    bool cb_saved = false;
};

// One receive of a handshake into the scratch buffer, bounded by the
// handshake's time limit; a time-out ends the session with a line.
int64_t handshake_recv(k_tls_t &t, SSL *s, handshake_clock &clock)
{
    int64_t n = clock.arm() ? t.sock_recv(t.p_recv, t.p_recv_size) : -EAGAIN;
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
        t.wsa_error = EAGAIN;
        con_printf("\n!! %s_%02u  TLS handshake not done within %lld ms: session ended  "
                   "so %i %i\n",
                   SSL_is_server(s) ? "server" : "client", t.task_id,
                   static_cast<long long>(k_tls_t::k_tls_handshake_timeout_ms),
                   t.so.load().number(), t.so_copy);
    }
    return n;
}

bool scratch_missing(const k_tls_t &t)
{
    if (t.p_recv && t.p_recv_size)
        return false;
    con_printf("p_recv or p_recv_size not set\n");
    return true;
}

// Either handshake, within the time limit: 0 when done, -1 otherwise.
int run_handshake(k_tls_t &t)
{
    t.tls_error = -1;
    SSL *s;
    {
        lock_t lock(t.ev_tls);
        s = t.ssl.load();
        if (!enter(t, s))
            return -1;
    }
    if (scratch_missing(t)) {
        leave(t, s);
        return -1;
    }
    handshake_clock clock(t.so.load(), k_tls_t::k_tls_handshake_timeout_ms);
    uint32_t gen = t.generation.load();
    lock_t lock(t.ev_tls);
    t.tls_error = 0;
    auto fetch = [&](lock_t &held) -> int64_t {
        held.unlock();
        int64_t n = handshake_recv(t, s, clock);
        held.lock();
        if (n <= 0) {
            t.tls_error = 0;
            return n;
        }
        return take_input(t, s, n);
    };
    int64_t r = drive(t, s, gen, lock, [s] { return SSL_do_handshake(s); }, fetch);
    if (r == 0) // a close_notify in the middle of a handshake ends it too
        t.tls_error = 0;
    lock.unlock();
    leave(t, s);
    return r > 0 ? 0 : -1;
}

// ---- the transport ----

int64_t tls_recv(k_tls_t &t, void *buffer, uint64_t size)
{
    uint8_t *out = static_cast<uint8_t *>(buffer);
    lock_t lock(t.ev_tls);
    SSL *s = t.ssl.load();
    if (!enter(t, s))
        return -ENOTCONN;
    uint64_t got = 0;
    // One operation fills the buffer with what the records in hand hold.
    auto read = [&]() -> int {
        for (;;) {
            int r = SSL_read(s, out + got, clamp_int(size - got));
            if (r > 0) {
                got += uint64_t(r);
                if (got < size)
                    continue;
            }
            return got > 0 ? clamp_int(got) : r;
        }
    };
    // More input: the socket receive goes straight behind the unread input,
    // or, when that buffer cannot grow, into the caller's buffer, from
    // where it is copied in.
    auto fetch = [&](lock_t &held) -> int64_t {
        tls_input_space space;
        bool lent = tls_input_lend(t.bio_in, size - got, &space);
        uint8_t *to = lent ? space.p : out + got;
        uint64_t room = lent ? space.size : size - got;
        held.unlock();
        int64_t n = t.sock_recv(to, room);
        held.lock();
        if (n <= 0) {
            t.tls_error = 0;
            return n;
        }
        if (t.ssl.load() != s) {
            t.tls_error = -1; // ended meanwhile: the bytes go with the session
            return -ENOTCONN;
        }
        if (lent) {
            tls_input_commit(t.bio_in, space, size_t(n));
            t.tls_fed.notify_all();
            return 1;
        }
        ERR_clear_error();
        if (tls_input_put(t.bio_in, to, size_t(n)) <= 0) {
            t.tls_error = SSL_ERROR_SSL;
            return -EPROTO;
        }
        t.tls_fed.notify_all();
        return 1;
    };
    int64_t r = drive(t, s, t.generation.load(), lock, read, fetch);
    lock.unlock();
    leave(t, s);
    return r;
}

// A send holds ev_tls from its first SSL_write to its last socket hand-off:
// the hand-off never blocks (what the socket does not take is queued), and
// while ev_tls is held no receive can append to bio_out, whose buffer would
// move under the bytes being sent when it grows. send_lock keeps whole
// sends apart whatever ev_tls does. A write that the engine cannot do
// before the peer answers (a renegotiation the server asked for) waits for
// the owner's receive to feed the answer in, at most the handshake's limit.
int64_t tls_sendv(k_tls_t &t, uint32_t gen, const os::buffer *parts, int count)
{
    std::lock_guard<std::mutex> whole(t.send_lock);
    lock_t lock(t.ev_tls);
    SSL *s = t.ssl.load();
    if (gen != t.generation.load() || !enter(t, s))
        return -ENOTCONN;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(k_tls_t::k_tls_handshake_timeout_ms);
    auto wait_for_owner = [&](lock_t &held) -> int64_t {
        if (t.tls_fed.wait_until(held, deadline) == std::cv_status::timeout)
            return -ETIMEDOUT;
        return t.ssl.load() == s ? 1 : -ENOTCONN;
    };
    int64_t total = 0, r = 0;
    for (int i = 0; i < count && r >= 0; ++i) {
        const uint8_t *p = static_cast<const uint8_t *>(parts[i].data);
        uint64_t size = parts[i].size, done = 0;
        auto write = [&] {
            return SSL_write(s, p + done, int(std::min(size - done, k_tls_write_piece)));
        };
        while (done < size) {
            r = drive(t, s, gen, lock, write, wait_for_owner);
            if (r <= 0)
                break;
            done += uint64_t(r);
        }
        total += int64_t(done);
    }
    leave(t, s); // never the last use: the channel's own needs ev_tls to go
    if (r == 0)
        return -EPIPE; // the peer closed while a write waited
    return r < 0 ? r : total;
}

// The orderly end: close_notify leaves before the socket closes.
void tls_goodbye(k_tls_t &t)
{
    lock_t lock(t.ev_tls);
    SSL *s = t.ssl.load();
    if (!enter(t, s))
        return;
    if (tls_engine_close(s))
        send_output(t, t.generation.load());
    lock.unlock();
    leave(t, s);
}

// The records already queued are sealed in sequence, and the peer accepts
// them only in that order: an answer cannot overtake them, and goes behind
// them as any send does.
int64_t tls_send_ahead(k_tls_t &t, uint32_t gen, const void *data, uint64_t size)
{
    os::buffer part{data, size_t(size)};
    return tls_sendv(t, gen, &part, 1);
}

} // namespace

const k_transport k_tls_transport = {tls_recv, tls_sendv, tls_send_ahead, tls_goodbye};

int k_tls_t::setup_tls(SSL_CTX *ctx, os::socket_handle fd, const char *host)
{
    if (ssl.load())
        release_tls(); // a session the caller did not end
    attach(fd);
    BIO *in = nullptr, *out = nullptr;
    SSL *s = tls_engine_new(ctx, host, &in, &out);
    if (!s)
        return -1;
    lock_t lock(ev_tls);
    bio_in = in;
    bio_out = out;
    // No use of an earlier session is still counted here: a send gives its
    // use back before it lets go of ev_tls, and receives and handshakes run
    // on the owner, which is here.
    refs.exchange(1);
    wsa_error = 0;
    tls_error = 0;
    ssl = s;
    transport = &k_tls_transport;
    return 0;
}

int k_tls_t::server_handshake()
{
    return run_handshake(*this);
}

// The client's handshake ends as soon as its last flight was handed to the
// socket. What the server sends after that (TLS 1.3 session tickets) is
// taken by the first receive: waiting for it here would hold the main
// thread until a server that sends no ticket spoke first.
int k_tls_t::client_handshake()
{
    return run_handshake(*this);
}

void k_tls_t::release_tls()
{
    SSL *s;
    {
        lock_t lock(ev_tls);
        s = ssl.exchange(nullptr);
        bio_in = bio_out = nullptr;
        transport = &k_plain_transport;
        tls_fed.notify_all(); // a send waiting for this session gives up
    }
    if (s)
        leave(*this, s);
}
