// The seam of session kinds. Every kind of session (a plain stream, a
// WebSocket, ...) has one shape: how its first bytes are told apart, its
// handshake, how outgoing bytes are framed, how incoming bytes are
// unframed, how it says goodbye, and how it hears of the serial line. Each
// kind is one file of session/ with one row in the table of kinds
// (session/kinds.h), and keeps its own state in its task's slot
// (session/kind_state.h); a layer under the session (TLS) is a row too.
// The transport under it (plain, TLS or datagram) is the channel's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "channel/end_reason.h"

struct K_SO_TASK;
struct line_change;
struct line_state;

// What the first bytes of a new connection say about a kind.
enum class detect_verdict {
    no,    // they are not its opening
    maybe, // they could be: more bytes are needed to tell
    yes,   // they are its opening
};

// What unframing found in the bytes at the start of the receive buffer.
struct unframed {
    enum what_t {
        payload,   // data, size: bytes for the serial side; ask again
        need_more, // carry: bytes kept at the buffer's start; receive more behind them
        end,       // why: the session ends
    } what;
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    uint64_t carry = 0;
    end_reason why{};
};

// What changed on the serial line, as a kind that follows it hears it:
// its settings (another session changed them, or the end of one put them
// back), or its modem lines and error counts (as the line watcher saw
// them). What did not change is null.
struct line_news {
    const line_state *before = nullptr, *now = nullptr; // the settings
    const line_change *lines = nullptr;                 // the lines and counts
};

// One row of the kinds table (session/kinds.h). Hooks a kind has no use for
// are null.
struct session_kind {
    const char *name;     // the kind line over a plain stream: "RAW", "WS"
    const char *tls_name; // the same over TLS: "TLS", "WSS"
    // Whether the command line switched the kind on.
    bool (*enabled)();
    // Whether the start line names the kind as served (and its TLS form
    // with a certificate); null for one it never names.
    bool (*listed)();
    // Says at start what the start line's name does not (who may use the
    // kind). Main thread, at start, for a listed kind.
    void (*say_start)();
    // A layer under the session (TLS), not a kind that serves: its yes puts
    // it under the connection (open), and the first bytes above it are
    // judged again.
    bool layer;
    // Whether the first n bytes of a new connection open this kind; null
    // for a kind that is only stepped to from another one.
    detect_verdict (*detect)(const uint8_t *first, size_t n);
    // The handshake, with the held bytes already received at the start of
    // the receive buffer. Returns the bytes held there for the receive path
    // (the client's first data), or -1 when the connection ended. A kind
    // whose handshake is refused falls back to raw (the task's kind says
    // which kind serves). The task's worker, before the session serves.
    int64_t (*open)(K_SO_TASK *task, uint64_t held);
    // The first receive of a raw session whose client said nothing within
    // the detection window, n bytes at the start of the receive buffer, may
    // still be this kind's opening, come late: true when the kind took it
    // and the session is to end; else *n says the bytes left there for the
    // session. The task's worker.
    bool (*late_open)(K_SO_TASK *task, uint64_t *n);
    // Sends one buffer to the session of generation gen, framed. Returns as
    // k_tls_t::send does. Never waits on the session. Reader and
    // forwarding threads.
    int64_t (*send)(K_SO_TASK *task, uint32_t gen, const void *data, uint64_t size);
    // The next piece of the n bytes at the start of the receive buffer;
    // fresh is true for the first call after a receive. The task's worker.
    unframed (*unframe)(K_SO_TASK *task, uint64_t n, bool fresh);
    // What the kind sends before the transport's goodbye and the close,
    // knowing why the session ends. The task's worker.
    void (*goodbye)(K_SO_TASK *task, const end_reason &why);
    // Tells the session of generation gen what changed on the serial line,
    // in the kind's own words. Never waits on the session. Another
    // session's worker, or the line watcher.
    void (*line_changed)(K_SO_TASK *task, uint32_t gen, const line_news &news);
    // Whether the task's session wants the line watcher's news of the modem
    // lines and error counts. The line watcher.
    bool (*watches_line)(K_SO_TASK *task);
};

// The kind every session starts as, and falls back to.
extern const session_kind k_raw_kind;
