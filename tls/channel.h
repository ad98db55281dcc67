// The session channel: every stream byte of a session passes through it.
// A plain session receives and sends on its socket; a TLS session drives an
// OpenSSL session over two memory BIOs and moves the ciphertext between them
// and the socket. The socket side never makes a sender wait: what the socket
// does not take at once waits in the session's output queue, which the
// flusher thread (tls/flusher.h) drains as the socket becomes writable.
//
// Lock order, for every path that takes more than one of these locks:
//   ev_send (a whole WebSocket message, net/) -> send_lock (a whole TLS
//   send) -> ev_tls (the TLS session and its BIOs) -> out_lock (the socket
//   and its output queue)
// Each lock does one job; none is held across a call that can block.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/uio.h>

#include "common/byte_queue.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

struct k_tls_t {
    // The TLS session. Written by the owner (the session's worker, or the
    // main thread before the worker starts); read by senders. ssl, bio_in
    // and bio_out change only under ev_tls; refs counts the users of ssl:
    // 1 for the session while ssl is set, plus 1 per channel operation.
    std::atomic<SSL *> ssl{nullptr};
    std::atomic<int32_t> refs{0};
    std::mutex ev_tls;
    BIO *bio_in = nullptr;
    BIO *bio_out = nullptr;

    int so_copy = -1;            // the session socket, kept for messages
    std::atomic<int> so{-1};     // the live socket; -1 when none. Owner writes
    bool cb_abort_close = false; // the next close resets the connection; owner
    int32_t wsa_error = 0;       // errno of the last failed receive; owner
    std::atomic<int32_t> tls_error{0}; // last SSL_get_error code, 0, or -1
    uint8_t *p_recv = nullptr;   // handshake scratch buffer (the receive buffer)
    uint64_t p_recv_size = 0;
    uint32_t task_id = 0;        // the session's number, for messages

    // A whole tls.send on a TLS session: sends from several threads never
    // interleave their records.
    std::mutex send_lock;

    // The socket's output side: out_lock guards cb_shut, the queue and the
    // progress time, and keeps the socket open while a sender uses it.
    std::mutex out_lock;
    byte_queue out_queue;        // under out_lock; its capacity is the hard limit
    bool cb_shut = false;        // under out_lock: the socket is shut down
    bool cb_watched = false;     // under out_lock: the flusher watches the socket
    bool cb_queued = false;      // under out_lock: counted among the queues with bytes
    int64_t out_progress_ms = 0; // under out_lock: last time queued bytes left

    k_tls_t() = default;
    ~k_tls_t();
    k_tls_t(const k_tls_t &) = delete;
    k_tls_t &operator=(const k_tls_t &) = delete;

    // ---- socket side (tls/socket.cpp) ----

    // Gives the channel its socket. Owner, before the session serves.
    void attach(int fd);
    // One receive from the socket; EINTR is retried. Bytes received, 0 when
    // the peer closed, or -errno (also stored in wsa_error). Owner only.
    int64_t sock_recv(void *buffer, uint64_t size);
    // Hands the whole buffer to the socket: what it does not take at once
    // is queued behind what already waits. Returns size, or -errno when the
    // socket is closed or shut down, the send failed, or the queue would
    // pass its hard limit (-ENOBUFS: the session has then been ended with a
    // line saying so). Never blocks. Any thread.
    int64_t sock_send(const void *data, uint64_t size);
    // The same for the count parts (at most k_max_parts) as one buffer.
    int64_t sock_sendv(const iovec *parts, int count);
    static constexpr int k_max_parts = 4;
    // Wakes every blocked receive of the session by shutting the socket
    // down; the fd stays open for its owner. Any thread; idempotent.
    void shutdown_socket();
    // Whether the socket was shut down (the session is being ended). Any
    // thread.
    bool is_shut();
    // Sends what waits in the queue, as much as the socket takes; ends the
    // session when its queue made no progress for the stall time. Returns
    // true while bytes still wait. The flusher thread only.
    bool flush(int64_t now_ms);

    // ---- TLS session (tls/session.cpp) ----

    // How long a client has for its whole side of the server handshake,
    // however it spreads its bytes; then the session ends with a line.
    static constexpr int64_t k_tls_handshake_timeout_ms = 5000;

    // Sets up a TLS session on fd from ctx (server or client side): the
    // socket is attached, ssl and both BIOs made, refs set to 1. For a
    // client, host_ip (dotted IPv4) is the address the server's certificate
    // must name. Returns 0, or -1 with the channel left plain (the socket
    // stays attached). Owner.
    int setup_tls(SSL_CTX *ctx, int fd, const char *host_ip);
    // The handshakes: 0 when done, -1 otherwise (tls_error and wsa_error
    // tell why). The server's is bounded by k_tls_handshake_timeout_ms.
    // Owner, before the session serves.
    int server_handshake();
    int client_handshake();

    // ---- both (tls/channel.cpp dispatches) ----

    // Receives plain bytes: 1 to size, or 0 or less when the connection
    // closed or failed (wsa_error, tls_error tell why). Owner only.
    int64_t recv(void *buffer, uint64_t size);
    // Sends the whole buffer: size, or 0 or less on failure. Any thread.
    int64_t send(const void *data, uint64_t size);
    // Sends the count parts (at most k_max_parts) in order: on a plain
    // session in one gathered send, on a TLS session one send per part; the
    // caller keeps other senders out meanwhile. The total, or 0 or less.
    int64_t sendv(const iovec *parts, int count);
    // Ends the session: releases the TLS session (the last user frees it)
    // and shuts down and closes the socket. Owner only.
    void close_socket();

private:
    int64_t tls_recv(SSL *s, void *buffer, uint64_t size); // tls/session.cpp
    int64_t tls_send(SSL *s, const void *data, uint64_t size);
    void release_tls(); // the TLS part of close_socket
    int64_t send_now(int fd, const iovec *parts, int count);
    bool queue_rest(int fd, const iovec *parts, int count, uint64_t skip);
    void end_locked();
    void queue_emptied_locked();
    void forget_queue_locked();
};
