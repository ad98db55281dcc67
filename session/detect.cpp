// Detection, in one place and against one clock: a new connection has
// the detection window to show what it speaks. Its first bytes are looked at
// without being taken, until they are enough to decide: a TLS ClientHello,
// or the opening of one of the kinds that are switched on. Bytes that
// already rule every one of them out make a raw session at once; a client
// that stays silent, or that sends too little, is raw when the window
// closes; bytes that fill the receive buffer while a kind still might
// claim them (an HTTP request line that long) are that kind's. Under TLS
// the same is asked of the first plain bytes, which are read (they cannot
// be looked at) and held for the receive path.
#include "session/detect.h"

#include <algorithm>
#include <cerrno>

#include "common/clock.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "net/stream.h"
#include "session/task.h"
#include "tls/engine.h"

namespace {

// A TLS record header (type, version, length) and the handshake type.
constexpr size_t k_tls_hello_size = 5 + 1;
constexpr uint8_t k_tls_handshake_record = 0x16;
constexpr uint8_t k_tls_client_hello = 0x01;

detect_verdict tls_hello(const uint8_t *first, size_t n)
{
    if (n == 0)
        return detect_verdict::maybe;
    if (first[0] != k_tls_handshake_record)
        return detect_verdict::no;
    if (n < k_tls_hello_size)
        return detect_verdict::maybe;
    return first[5] == k_tls_client_hello ? detect_verdict::yes : detect_verdict::no;
}

// What the first n bytes open: the first kind that claims them, raw when
// none can, or null while one still might. When they fill the receive
// buffer (full), the first kind that still might claims them: no more
// bytes can be looked at, and only an HTTP request line is undecided that
// long (a line that long must not reach the serial side).
const session_kind *kind_of(const uint8_t *first, size_t n, bool full)
{
    size_t count = 0;
    const session_kind *const *kinds = detected_kinds(&count);
    const session_kind *undecided = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (!kinds[i]->enabled())
            continue;
        detect_verdict v = n ? kinds[i]->detect(first, n) : detect_verdict::maybe;
        if (v == detect_verdict::yes)
            return kinds[i];
        if (v == detect_verdict::maybe && !undecided)
            undecided = kinds[i];
    }
    if (!undecided)
        return &k_raw_kind;
    return full ? undecided : nullptr;
}

// The most first bytes looked at: what the receive buffer holds.
size_t detect_room() { return size_t(proc::buffer_size - 1); }

int left_ms(int64_t deadline_ms)
{
    return int(std::max<int64_t>(0, deadline_ms - monotonic_ms()));
}

// What the first plain bytes of a connection said.
enum class plain_verdict {
    tls,   // a TLS hello
    plain, // no TLS: *kind says which kind
    ended, // the connection ended first
};

// Looks at the first bytes (copied into the receive buffer, not taken)
// until they decide or the window closes; *seen receives how many bytes it
// saw.
plain_verdict judge_plain(K_SO_TASK *task, os::socket_handle s, int64_t deadline_ms,
                          const session_kind **kind, size_t *seen)
{
    uint8_t *first = task->pRAM;
    size_t n = 0;
    for (;;) {
        int64_t r = peek_bytes(s, first, detect_room());
        if (r == 0 || (r < 0 && r != -EAGAIN))
            return plain_verdict::ended;
        n = r > 0 ? size_t(r) : 0;
        *seen = n;
        first_bytes_verdict v = judge_first_bytes(first, n, detect_room());
        if (v.tls)
            return plain_verdict::tls;
        *kind = v.kind ? v.kind : &k_raw_kind;
        if (v.kind || n >= detect_room())
            return plain_verdict::plain;
        int w = wait_for_bytes(s, n + 1, left_ms(deadline_ms));
        if (w == 0)
            return plain_verdict::plain; // the window closed: raw
        if (w < 0)
            return plain_verdict::ended;
    }
}

// Under TLS: reads the first plain bytes into the receive buffer until they
// decide or the window closes. Returns the bytes held, or -1 when the
// connection ended; *kind is set.
int64_t judge_tls(K_SO_TASK *task, os::socket_handle s, int64_t deadline_ms,
                  const session_kind **kind)
{
    uint64_t got = 0;
    *kind = &k_raw_kind;
    for (;;) {
        const session_kind *k = kind_of(task->pRAM, size_t(got), got >= detect_room());
        if (k) {
            *kind = k;
            return int64_t(got);
        }
        int left = left_ms(deadline_ms);
        if (left == 0 || set_receive_timeout(s, left) != 0)
            return int64_t(got);
        int64_t r = task->tls.recv(task->pRAM + got, proc::buffer_size - 1 - got);
        if (r == -EAGAIN || r == -EWOULDBLOCK)
            return int64_t(got);
        if (r <= 0)
            return -1;
        got += uint64_t(r);
    }
}

// A TLS hello: served with the server's certificate, else the connection
// ends. A handshake the library refused is said with its reason (its alert
// has gone to the client); a client that left, or ran out of time, is not
// (the time limit has its own line). True when the TLS session is up.
bool start_tls(K_SO_TASK *task, os::socket_handle s)
{
    k_tls_t &t = task->tls;
    if (!proc::cb_tls_server) {
        task->open_end.what = refusal::tls_no_certificate;
        return false;
    }
    if (t.setup_tls(proc::tls_server_ctx, s, nullptr) != 0)
        return false;
    if (t.server_handshake() == 0) {
        if (proc::cb_tls_client_auth)
            tls_peer_subject(t.ssl.load(), task->client_name, sizeof task->client_name);
        return true;
    }
    if (t.tls_error.load() > 0) {
        const char *reason = t.tls_reason.load();
        task->open_end.what = refusal::tls_handshake;
        task->open_end.detail = reason ? reason : "(null)";
    }
    return false;
}

} // namespace

// The TLS hello is asked first.
first_bytes_verdict judge_first_bytes(const uint8_t *first, size_t n, size_t room)
{
    detect_verdict hello = tls_hello(first, n);
    if (hello == detect_verdict::yes)
        return {true, nullptr};
    if (hello == detect_verdict::no && proc::cb_tls_only)
        return {false, &k_raw_kind}; // no kind but TLS is served: decided
    const session_kind *kind = kind_of(first, n, n >= room);
    if (hello == detect_verdict::maybe && kind == &k_raw_kind)
        kind = nullptr; // it may still be a hello
    return {false, kind};
}

int64_t detect_session(K_SO_TASK *task, os::socket_handle s)
{
    int64_t deadline = monotonic_ms() + int64_t(proc::detect_window_ms);
    const session_kind *kind = &k_raw_kind;
    size_t seen = 0;
    plain_verdict first = judge_plain(task, s, deadline, &kind, &seen);
    if (first == plain_verdict::ended)
        return -1;
    // With TLS only, a session whose transport is not TLS ends at once,
    // with a line, whatever kind it opens (raw, WebSocket, ...).
    if (first == plain_verdict::plain && proc::cb_tls_only) {
        task->open_end.what = refusal::tls_only;
        return -1;
    }
    int64_t held = 0;
    if (first == plain_verdict::tls) {
        if (!start_tls(task, s))
            return -1;
        held = judge_tls(task, s, monotonic_ms() + int64_t(proc::detect_window_ms), &kind);
        if (held < 0)
            return -1;
        seen = size_t(held);
    }
    task->cb_silent_start = kind == &k_raw_kind && seen == 0;
    task->cb_first_receive = true;
    return kind->open(task, uint64_t(held));
}
