// The TLS paths of the channel: set-up, the two handshakes, receive, send and
// the release of the session. The engine (tls/engine.h) moves the ciphertext
// in and out of the session's memory BIOs; this file moves it between them
// and the socket, under ev_tls, which is never held across a receive.
//
// A session object is freed by its last user: the channel holds one use
// while `ssl` is set, and each operation takes one for its duration. A use
// is taken only under ev_tls while `ssl` still names the object, so an
// operation that started on a session that has since ended gives up
// without touching it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "common/console.h"
#include "tls/channel.h"
#include "tls/engine.h"
#include "tls/flusher.h"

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

// Sends what the session wrote into bio_out, taken out in pieces of the
// scratch buffer's size. 0, or -1 when the socket refused a piece. When
// there was nothing to send, tls_error takes the code of the empty read,
// which tells whether the session waits for input. Under ev_tls.
int send_flight(k_tls_t &t, SSL *s)
{
    for (bool first = true;; first = false) {
        ERR_clear_error();
        int n = BIO_read(t.bio_out, t.p_recv, clamp_int(t.p_recv_size));
        if (n <= 0) {
            if (first)
                t.tls_error = tls_error_of(s, n);
            return 0;
        }
        if (t.sock_send(t.p_recv, uint64_t(n)) <= 0)
            return -1;
    }
}

// The socket's receive time-out while a server handshake runs: each
// receive waits at most the time left, and the time-out that the caller had
// set (the accept loop's detection time-out) is put back at the end.
class handshake_clock {
public:
    handshake_clock(int fd, int64_t limit_ms) : fd(fd), end_ms(monotonic_ms() + limit_ms)
    {
        socklen_t size = sizeof saved;
        cb_saved = getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, &size) == 0;
    }
    ~handshake_clock()
    {
        if (cb_saved)
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof saved);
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
        timeval tv{};
        tv.tv_sec = time_t(left / 1000);
        tv.tv_usec = suseconds_t(left % 1000 * 1000);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }

private:
    int fd;
    int64_t end_ms;
    timeval saved{};
    bool cb_saved = false;
};

// One receive of the server handshake into the scratch buffer, bounded by
// the handshake's time limit; a time-out ends the session with a line.
int64_t handshake_recv(k_tls_t &t, handshake_clock &clock)
{
    int64_t n = clock.arm() ? t.sock_recv(t.p_recv, t.p_recv_size) : -EAGAIN;
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
        t.wsa_error = EAGAIN;
        con_printf("\n!! server_%02u  TLS handshake not done within %lld ms: session ended  "
                   "so %i %i\n",
                   t.task_id, static_cast<long long>(k_tls_t::k_tls_handshake_timeout_ms),
                   t.so.load(), t.so_copy);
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

// Puts n bytes received into the scratch buffer into the session's input,
// with ev_tls held again after the receive. False when the session was
// ended meanwhile (tls_error -1) or BIO_write failed.
bool take_input(k_tls_t &t, SSL *s, int64_t n)
{
    if (t.ssl.load() != s) {
        t.tls_error = -1;
        return false;
    }
    ERR_clear_error();
    int w = tls_input_put(t.bio_in, t.p_recv, size_t(n));
    if (w <= 0) {
        t.tls_error = tls_error_of(s, w);
        return false;
    }
    return true;
}

bool waiting_or_done(int code)
{
    return code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ;
}

// The start of either handshake: the owner's session with a use taken, or
// null (tls_error -1) when there is none or no scratch buffer.
SSL *begin_handshake(k_tls_t &t)
{
    t.tls_error = -1;
    SSL *s;
    {
        lock_t lock(t.ev_tls);
        s = t.ssl.load();
        if (!enter(t, s))
            return nullptr;
    }
    if (!scratch_missing(t))
        return s;
    leave(t, s);
    return nullptr;
}

// One step of a handshake, SSL_accept or SSL_connect, and its output to the
// socket. Returns the step's result; *go is false when the handshake stops
// here: the step failed, or the socket refused the output (tls_error -1).
// Under ev_tls.
int handshake_step(k_tls_t &t, SSL *s, int (*step)(SSL *), bool *go)
{
    ERR_clear_error();
    int r = step(s);
    t.tls_error = tls_error_of(s, r);
    *go = waiting_or_done(t.tls_error);
    if (*go && send_flight(t, s) < 0) {
        t.tls_error = -1;
        *go = false;
    }
    return r;
}

// Receives once into the scratch buffer with ev_tls let go, within the
// time limit when a clock is given, and puts what came into the session's
// input. False when the handshake stops: the socket failed or closed
// (tls_error 0), the session was ended meanwhile or BIO_write failed.
bool receive_input(k_tls_t &t, SSL *s, lock_t &lock, handshake_clock *clock)
{
    lock.unlock();
    int64_t n = clock ? handshake_recv(t, *clock) : t.sock_recv(t.p_recv, t.p_recv_size);
    lock.lock();
    if (n <= 0) {
        t.tls_error = 0;
        return false;
    }
    return take_input(t, s, n);
}

} // namespace

int k_tls_t::setup_tls(SSL_CTX *ctx, int fd, const char *host_ip)
{
    if (ssl.load())
        release_tls(); // a session the caller did not end
    attach(fd);
    BIO *in = nullptr, *out = nullptr;
    SSL *s = tls_engine_new(ctx, host_ip, &in, &out);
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
    return 0;
}

int k_tls_t::server_handshake()
{
    SSL *s = begin_handshake(*this);
    if (!s)
        return -1;
    handshake_clock clock(so.load(), k_tls_handshake_timeout_ms);
    lock_t lock(ev_tls);
    int accepted = SSL_is_init_finished(s) ? 1 : 0;
    bool go = true;
    while (accepted != 1) {
        if (!receive_input(*this, s, lock, &clock))
            break;
        accepted = handshake_step(*this, s, SSL_accept, &go);
        if (!go || tls_error != SSL_ERROR_WANT_READ)
            break;
    }
    lock.unlock();
    leave(*this, s);
    return accepted == 1 ? 0 : -1;
}

// The client's handshake ends as soon as SSL_connect has succeeded and its
// last flight was handed to the socket. What the server sends after that
// (TLS 1.3 session tickets) is taken by the first receive: waiting for it
// here would hold the main thread until a server that sends no ticket
// spoke first.
int k_tls_t::client_handshake()
{
    SSL *s = begin_handshake(*this);
    if (!s)
        return -1;
    lock_t lock(ev_tls);
    int connected = SSL_is_init_finished(s) ? 1 : 0;
    bool go = true;
    while (connected != 1) {
        connected = handshake_step(*this, s, SSL_connect, &go);
        if (!go || connected == 1 || !waiting_or_done(tls_error))
            break;
        if (!receive_input(*this, s, lock, nullptr))
            break;
    }
    lock.unlock();
    leave(*this, s);
    return connected == 1 ? 0 : -1;
}

int64_t k_tls_t::tls_recv(SSL *s, void *buffer, uint64_t size)
{
    uint8_t *out = static_cast<uint8_t *>(buffer);
    lock_t lock(ev_tls);
    if (!enter(*this, s))
        return -1;
    uint64_t got = 0;
    int64_t result = -1;
    for (;;) {
        ERR_clear_error();
        int r = SSL_read(s, out + got, clamp_int(size - got));
        if (r > 0) {
            got += uint64_t(r);
            if (got < size)
                continue;
        }
        if (got > 0) {
            result = int64_t(got);
            break;
        }
        result = r;
        tls_error = tls_error_of(s, r);
        if (tls_error != SSL_ERROR_WANT_READ)
            break;
        // More input is needed: the socket receive goes straight behind the
        // unread input, or, when that buffer cannot grow, into the caller's
        // buffer, from where it is copied in.
        tls_input_space space;
        bool lent = tls_input_lend(bio_in, size - got, &space);
        uint8_t *to = lent ? space.p : out + got;
        uint64_t room = lent ? space.size : size - got;
        lock.unlock();
        int64_t n = sock_recv(to, room);
        if (n <= 0) {
            tls_error = 0;
            break;
        }
        lock.lock();
        if (ssl.load() != s) {
            tls_error = -1; // ended meanwhile: the bytes go with the session
            result = -1;
            break;
        }
        if (lent) {
            tls_input_commit(bio_in, space, size_t(n));
            continue;
        }
        ERR_clear_error();
        int w = tls_input_put(bio_in, to, size_t(n));
        if (w <= 0) {
            tls_error = tls_error_of(s, w);
            break;
        }
    }
    if (lock.owns_lock())
        lock.unlock();
    leave(*this, s);
    return result;
}

// A send holds ev_tls from its first SSL_write to its last socket hand-off:
// the hand-off never blocks (what the socket does not take is queued), and
// while ev_tls is held no receive can append to bio_out, whose buffer would
// move under the bytes being sent when it grows. Output that a receive left
// in bio_out (a key update's answer) leaves ahead of this send's records.
// send_lock keeps whole sends apart whatever ev_tls does.
int64_t k_tls_t::tls_send(SSL *s, const void *data, uint64_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::lock_guard<std::mutex> whole(send_lock);
    lock_t lock(ev_tls);
    if (!enter(*this, s))
        return -1;
    int64_t result = int64_t(size);
    for (uint64_t done = 0; done < size;) {
        ERR_clear_error();
        int w = SSL_write(s, p + done, int(std::min(size - done, k_tls_write_piece)));
        if (w <= 0) {
            tls_error = tls_error_of(s, w);
            result = w;
            break;
        }
        done += uint64_t(w);
        BUF_MEM *buf = tls_output(bio_out);
        if (!buf) {
            tls_error = tls_error_of(s, w);
            con_printf("tls.send::tls_bio_get_mem_ptr  %i  so %i %i\n", tls_error.load(), so_copy,
                       so.load());
            result = w;
            break;
        }
        if (buf->length == 0)
            continue;
        int64_t sent = sock_send(buf->data, buf->length);
        tls_output_clear(bio_out, buf);
        if (sent <= 0) {
            tls_error = 0;
            result = sent;
            break;
        }
    }
    leave(*this, s); // never the last use: the channel's own needs ev_tls to go
    return result;
}

void k_tls_t::release_tls()
{
    SSL *s;
    {
        lock_t lock(ev_tls);
        s = ssl.exchange(nullptr);
        bio_in = bio_out = nullptr;
    }
    if (s)
        leave(*this, s);
}
