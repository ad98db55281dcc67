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
#include "session/kinds.h"
#include "session/task.h"

namespace {

// What the first n bytes open: the first row of the table that claims
// them, raw when none can, or null while one still might. A layer is asked
// only when none is under the connection yet (layered), and with TLS only
// nothing but a layer is asked then. When they fill the receive buffer
// (full), the first row that still might claims them: no more bytes can be
// looked at, and only an HTTP request line is undecided that long (a line
// that long must not reach the serial side).
const session_kind *kind_of(const uint8_t *first, size_t n, bool full, bool layered)
{
    size_t count = 0;
    const session_kind *const *kinds = session_kinds(&count);
    const session_kind *undecided = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const session_kind *k = kinds[i];
        if (!k->detect || !k->enabled())
            continue;
        if (k->layer ? layered : !layered && proc::cb_tls_only)
            continue;
        detect_verdict v = n ? k->detect(first, n) : detect_verdict::maybe;
        if (v == detect_verdict::yes)
            return k;
        if (v == detect_verdict::maybe && !undecided)
            undecided = k;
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
    judged, // *kind says which layer or kind they open
    ended,  // the connection ended first
};

// Looks at the first bytes (copied into the receive buffer, not taken)
// until they decide or the window closes; *kind is set (a layer, or the
// kind they open) and *seen receives how many bytes it saw.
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
        const session_kind *v = judge_first_bytes(first, n, detect_room());
        *kind = v ? v : &k_raw_kind;
        if (v || n >= detect_room())
            return plain_verdict::judged;
        int w = wait_for_bytes(s, n + 1, left_ms(deadline_ms));
        if (w == 0)
            return plain_verdict::judged; // the window closed: raw
        if (w < 0)
            return plain_verdict::ended;
    }
}

// Under a layer: reads the first plain bytes into the receive buffer until they
// decide or the window closes. Returns the bytes held, or -1 when the
// connection ended; *kind is set.
int64_t judge_tls(K_SO_TASK *task, os::socket_handle s, int64_t deadline_ms,
                  const session_kind **kind)
{
    uint64_t got = 0;
    *kind = &k_raw_kind;
    for (;;) {
        const session_kind *k = kind_of(task->pRAM, size_t(got), got >= detect_room(), true);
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

} // namespace

const session_kind *judge_first_bytes(const uint8_t *first, size_t n, size_t room)
{
    return kind_of(first, n, n >= room, false);
}

int64_t detect_session(K_SO_TASK *task, os::socket_handle s)
{
    int64_t deadline = monotonic_ms() + int64_t(proc::detect_window_ms);
    const session_kind *kind = &k_raw_kind;
    size_t seen = 0;
    if (judge_plain(task, s, deadline, &kind, &seen) == plain_verdict::ended)
        return -1;
    // With TLS only, a session whose transport is not TLS ends at once,
    // with a line, whatever kind it opens (raw, WebSocket, ...).
    if (!kind->layer && proc::cb_tls_only) {
        task->open_end.what = refusal::tls_only;
        return -1;
    }
    int64_t held = 0;
    if (kind->layer) {
        if (kind->open(task, 0) < 0)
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
