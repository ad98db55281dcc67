// The session channel: every byte of a session passes through it. Its
// transport says how the bytes move, and is set once per session: a plain
// stream receives and sends on its socket; a TLS session drives the engine
// (tls/engine.h) and moves the ciphertext between it and the socket; a
// datagram session (UDP) receives and sends whole datagrams. A stream never
// makes a sender wait: what the socket does not take at once waits in the
// session's output queue, which the flusher thread (channel/flusher.h)
// drains as the socket becomes writable.
//
// Every send names the session it is meant for by its generation: a slot
// that serves one connection after another bumps the generation with each
// new socket, and a send for an earlier session is dropped under the lock
// that guards what it would touch, so that no byte meant for one client
// ever reaches the next one on that slot.
//
// Lock order, for every path that takes more than one of these locks:
//   ev_send (a whole WebSocket message, session/) -> send_lock (a whole TLS
//   send) -> ev_tls (the TLS session and its BIOs) -> out_lock (the socket
//   and its output queue)
// Each lock does one job; none is held across a call that can block.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include "os/buffer.h"

#include "channel/chunk_queue.h"
#include "channel/end_reason.h"
#include "net/address.h"
#include "os/socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

struct k_tls_t;

// How a session's bytes move (nginx sets c->recv and c->send the same way).
// Each function follows the channel's contract of the same name below.
struct k_transport {
    int64_t (*recv)(k_tls_t &chan, void *buffer, uint64_t size);
    int64_t (*sendv)(k_tls_t &chan, uint32_t generation, const os::buffer *parts, int count);
    int64_t (*send_ahead)(k_tls_t &chan, uint32_t generation, const void *data, uint64_t size);
    // What leaves before the socket closes: TLS says close_notify. Owner.
    void (*goodbye)(k_tls_t &chan);
};

extern const k_transport k_plain_transport;    // channel/socket.cpp
extern const k_transport k_tls_transport;      // channel/tls_transport.cpp
extern const k_transport k_datagram_transport; // channel/datagram.cpp

// The UDP server's peer: the sender of the latest datagram, to which its
// session's bytes go. Any thread.
net_address datagram_peer();

struct k_tls_t {
    // How the bytes move: set by the owner at attach and setup_tls, before
    // the session serves; read by every operation.
    std::atomic<const k_transport *> transport{&k_plain_transport};
    // The session the channel serves now: bumped by attach under ev_tls and
    // out_lock, read by senders before they look whether the session serves.
    std::atomic<uint32_t> generation{0};

    // The TLS session. Written by the owner (the session's worker, or the
    // main thread before the worker starts); read by senders. ssl, bio_in
    // and bio_out change only under ev_tls; refs counts the users of ssl:
    // 1 for the session while ssl is set, plus 1 per channel operation.
    std::atomic<SSL *> ssl{nullptr};
    std::atomic<int32_t> refs{0};
    std::mutex ev_tls;
    // With ev_tls: the owner's receive fed the engine. A send that the
    // engine cannot finish before the peer answers (a TLS 1.2
    // renegotiation) waits on it.
    std::condition_variable tls_fed;
    BIO *bio_in = nullptr;
    BIO *bio_out = nullptr;

    int so_copy = -1;            // the session socket's number, kept for messages
    std::atomic<os::socket_handle> so{os::invalid_socket}; // the live socket, or none. Owner writes
    bool cb_abort_close = false; // the next close resets the connection; owner
    int32_t wsa_error = 0;       // errno of the last failed receive; owner
    std::atomic<int32_t> tls_error{0}; // last SSL_get_error code, 0, or -1
    // The library's reason for the last TLS failure (a static text, never
    // key material), or null. Written under ev_tls; the owner reads it once
    // the session has ended.
    std::atomic<const char *> tls_reason{nullptr};
    uint8_t *p_recv = nullptr;   // handshake scratch buffer (the receive buffer)
    uint64_t p_recv_size = 0;
    uint32_t task_id = 0;        // the session's number, for messages

    // Why another thread ended the session (send_failed, queue_limit,
    // stalled; none while nobody did), the -errno of a failed send and the
    // time a stalled queue took nothing: set once per session under
    // out_lock, read by the owner once its receive was woken.
    std::atomic<end_cause> ended_by{end_cause::none};
    std::atomic<int> end_error{0};
    std::atomic<int> end_stall_ms{0};

    // A whole send on a TLS session: sends from several threads never
    // interleave their records.
    std::mutex send_lock;

    // The socket's output side: out_lock guards cb_shut, the queue and the
    // progress time, and keeps the socket open while a sender uses it.
    std::mutex out_lock;
    chunk_queue out_queue;       // under out_lock; its capacity is the hard limit
    bool cb_shut = false;        // under out_lock: the socket is shut down
    bool cb_woken = false;       // under out_lock: its receive was woken (wake)
    bool cb_watched = false;     // under out_lock: the flusher watches the socket
    bool cb_held = false;        // under out_lock: sends wait in the queue (hold)
    bool cb_queued = false;      // under out_lock: its queue holds bytes
    // Under out_lock: its queue counts among those the serial reader waits
    // for. False for a session that takes no serial data (a page being
    // answered), whose slow client must not hold the reader up.
    bool cb_paced = true;
    int64_t out_progress_ms = 0; // under out_lock: last time queued bytes left

    k_tls_t() = default;
    ~k_tls_t();
    k_tls_t(const k_tls_t &) = delete;
    k_tls_t &operator=(const k_tls_t &) = delete;

    // ---- the session's life ----

    // Gives the channel the socket of a new session, plain: the generation
    // moves on, so sends meant for the previous session go nowhere. Owner,
    // before the session serves.
    void attach(os::socket_handle fd);
    // The same for a datagram socket (UDP).
    void attach_datagram(os::socket_handle fd);
    // Sets up a TLS session on fd from ctx (server or client side): the
    // socket is attached, ssl and both BIOs made, refs set to 1, and the
    // transport becomes TLS. For a client, host is the address or name that
    // the server's certificate must name (tls_engine_new). Returns 0, or -1
    // with the channel left plain (the socket stays attached). Owner.
    int setup_tls(SSL_CTX *ctx, os::socket_handle fd, const char *host);
    // The handshakes, each bounded by k_tls_handshake_timeout_ms however the
    // peer spreads its bytes (a line says when the time ran out): 0 when
    // done, -1 otherwise (tls_error, tls_reason and wsa_error tell why).
    // What the engine writes on a failure (its alert) is sent. Owner,
    // before the session serves.
    int server_handshake();
    int client_handshake();

    // How long a peer has for its whole side of a handshake.
    static constexpr int64_t k_tls_handshake_timeout_ms = 5000;

    // ---- bytes ----

    // Receives: 1 to size bytes; 0 when the peer ended the stream in order
    // (a FIN, a TLS close_notify) or its receive was woken; -errno on a
    // failure (also in wsa_error): a socket error, -EPROTO when the TLS
    // layer failed (tls_error and tls_reason say why), -ENOTCONN when the
    // session was ended meanwhile. Owner only.
    int64_t recv(void *buffer, uint64_t size);
    // Sends the whole buffer to the session of the given generation: size
    // when it went out or waits in the queue; -ENOTCONN when that session is
    // over (or the socket shut down), -ENOBUFS when the queue would pass its
    // limit (the session has then been ended), -EPROTO when the TLS layer
    // failed, else the -errno of the socket. Never blocks for long (a TLS
    // send may wait for a renegotiation's answer, at most the handshake time
    // limit). Any thread.
    int64_t send(uint32_t generation, const void *data, uint64_t size);
    // The count parts (at most k_max_parts) in order, as one buffer.
    int64_t sendv(uint32_t generation, const os::buffer *parts, int count);
    static constexpr int k_max_parts = 4;
    // The same for the session the channel serves now. Owner.
    int64_t send(const void *data, uint64_t size) { return send(generation.load(), data, size); }
    // Sends the whole buffer as send does, but ahead of the data still
    // queued: it leaves at the queue's next chunk boundary (see
    // channel/chunk_queue.h), never inside a chunk. For the session's own
    // short answers, which a client that reads should not wait for behind
    // megabytes of data. -ENOBUFS also when the answers already waiting
    // leave no room for it. Over TLS it goes behind the queue as send does:
    // the records queued there are sealed in order. Any thread.
    int64_t send_ahead(uint32_t generation, const void *data, uint64_t size);

    // Holds (on) or releases what goes to the session of the given
    // generation: while held every send waits in the output queue, whose
    // hard limit still ends the session, and no byte leaves, with no stall
    // time running (the peer asked for the pause); a release lets the
    // flusher send them on, in order. Returns 0, or -ENOTCONN when that
    // session is over. Any thread.
    int hold(uint32_t generation, bool on);
    // Moves the channel on to a new session on the same connection and
    // transport: the generation moves on, so that sends meant for the
    // session until now go nowhere. Only while nothing waits in the queue
    // (it would leave before anything sent now): 0, or -EBUSY. Owner.
    int renew();
    // Leaves this session's queue out of the serial reader's pace
    // (cb_paced): for a session that never serves, before its first send.
    // Reset by attach. Owner.
    void leave_pace();
    // Waits until the output queue has handed all its bytes to the socket:
    // 0 then; -ENOTCONN when the session was ended or woken meanwhile (a
    // stop wakes it); -ETIMEDOUT at deadline_ms (monotonic) or when no
    // byte left the queue for k_send_stall_timeout_ms. Owner, for a
    // session that does not serve, so that a whole answer leaves before
    // its close (which drops what is queued).
    int wait_sent(int64_t deadline_ms);

    // ---- its end ----

    // Wakes the owner's blocked receive by shutting the socket's receiving
    // side down; sends still go, so the owner can still say goodbye. Any
    // thread; idempotent.
    void wake();
    // Shuts the socket down both ways (wakes every blocked receive, sends
    // fail from now on); the fd stays open for its owner. Any thread.
    void shutdown_socket();
    // Whether the receiving side was woken or the socket shut down. Any
    // thread.
    bool is_shut();
    // Ends the session from any thread after a failure of its sending side:
    // why (send_failed with its error, queue_limit, stalled with its time)
    // is kept for the owner, which says it; the connection is reset and the
    // owner's receive woken. The first end wins. Under out_lock
    // (end_locked) or not (end).
    void end(const end_reason &why);
    // Why another thread ended the session, as end kept it; its cause is
    // none while nobody did. Owner.
    end_reason ended() const;
    // Says goodbye the transport's way (TLS: close_notify). Owner.
    void goodbye() { transport.load()->goodbye(*this); }
    // Ends the session: releases the TLS session (the last user frees it),
    // wipes and gives back its queue, and shuts down and closes the socket.
    // Owner only.
    void close_socket();

    // ---- the socket side (channel/socket.cpp), for the transports ----

    // One receive from the socket; EINTR is retried. Bytes received, 0 when
    // the peer closed, or -errno (also stored in wsa_error). Owner only.
    int64_t sock_recv(void *buffer, uint64_t size);
    // Hands the parts to the socket: what it does not take at once is
    // queued behind what already waits. Returns the total, or -errno as
    // send does. Never blocks. Any thread.
    int64_t sock_sendv(uint32_t generation, const os::buffer *parts, int count);
    int64_t sock_send(uint32_t generation, const void *data, uint64_t size);
    int64_t sock_send(const void *data, uint64_t size) { return sock_send(generation.load(), data, size); }
    // The same as send_ahead, on the socket. Any thread.
    int64_t sock_send_ahead(uint32_t generation, const void *data, uint64_t size);
    // Sends what waits in the queue, as much as the socket takes; ends the
    // session when its queue made no progress for the stall time. Returns
    // true while bytes still wait. The flusher thread only.
    bool flush(int64_t now_ms);

    // ---- the TLS session (channel/tls_transport.cpp) ----

    // Releases the TLS session: the channel's use is given back (the last
    // user frees it) and the transport becomes plain again. Owner.
    void release_tls();

private:
    void bump_generation(os::socket_handle fd, const k_transport *next);
    int64_t send_now(os::socket_handle fd, const os::buffer *parts, int count);
    int64_t sendv_locked(os::socket_handle fd, const os::buffer *parts, int count);
    bool queue_rest(os::socket_handle fd, const os::buffer *parts, int count, uint64_t skip);
    void end_locked(const end_reason &why);
    void queue_emptied_locked();
    void forget_queue_locked();
};
