// The seam of session kinds. Every kind of session (a plain stream, a
// WebSocket, ...) has one shape: how its first bytes are told apart, its
// handshake, how outgoing bytes are framed, how incoming bytes are
// unframed, and how it says goodbye. Each kind is one file of session/ with
// one row in the list of kinds (session/kinds.cpp); the transport under it
// (plain, TLS or datagram) is the channel's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "session/end.h"

struct K_SO_TASK;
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

struct session_kind {
    const char *name;     // the kind line over a plain stream: "RAW", "WS"
    const char *tls_name; // the same over TLS: "TLS", "WSS"
    // Whether the command line switched the kind on.
    bool (*enabled)();
    // Whether the first n bytes of a new connection open this kind.
    detect_verdict (*detect)(const uint8_t *first, size_t n);
    // The handshake, with the held bytes already received at the start of
    // the receive buffer. Returns the bytes held there for the receive path
    // (the client's first data), or -1 when the connection ended. A kind
    // whose handshake is refused falls back to raw (the task's kind says
    // which kind serves). The task's worker, before the session serves.
    int64_t (*open)(K_SO_TASK *task, uint64_t held);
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
    // Tells the session of generation gen that the serial line's settings
    // went from before to now (another session changed them, or the end of
    // one put them back), in the kind's own words; null for kinds that do
    // not follow the line. Never waits on the session. Another session's
    // worker.
    void (*settings_changed)(K_SO_TASK *task, uint32_t gen, const line_state &before,
                             const line_state &now);
};

// The kind every session starts as, and falls back to.
extern const session_kind k_raw_kind;

// The kinds a new connection is told apart by, in the order they are
// asked; raw, which claims what no other does, is not among them.
const session_kind *const *detected_kinds(size_t *count);
