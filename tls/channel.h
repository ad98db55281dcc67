// The session channel: every stream byte of a session passes through it.
// Without a TLS session both directions are single socket calls; the TLS
// engine over memory BIOs plugs in here.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// How long a send may make no progress before its session is ended, so that
// one client that stops reading cannot stall the serial reader for good.
constexpr int k_send_stall_timeout_ms = 5000;

struct k_tls_t {
    SSL *ssl = nullptr;              // null on a plain session
    std::atomic<int32_t> refs{0};    // users of ssl
    std::mutex ev_tls;               // guards ssl and its BIOs
    BIO *bio_in = nullptr;
    BIO *bio_out = nullptr;
    int so_copy = -1;                // the session socket, kept for messages
    std::atomic<int> so{-1};         // the live socket; -1 when none
    bool cb_abort_close = false;     // the next close resets the connection
    int32_t wsa_error = 0;           // errno of the last failed receive
    int32_t tls_error = 0;
    uint8_t *p_recv = nullptr;       // handshake scratch buffer
    uint64_t p_recv_size = 0;

    // Whole sends on one channel follow one another: the serial reader and
    // forwarding sessions hold it for a whole buffer. The owner holds it to
    // change so, so a sender never uses a closed (and reused) fd.
    std::mutex send_lock;

    // Sets the session socket. Owner thread (worker, or main before start).
    void attach(int fd);

    // Receives once into buffer: bytes received, 0 when the peer closed,
    // -1 on failure with wsa_error set. The session's worker only.
    int64_t recv(void *buffer, uint64_t size);

    // Sends the whole buffer; the caller holds send_lock. Returns size, or
    // -1 with errno set (ETIMEDOUT when the peer took no byte for the stall
    // time-out; the socket is then shut down, which ends the session).
    int64_t send_locked(const void *data, uint64_t size);
    int64_t send(const void *data, uint64_t size);

    // Wakes every blocked receive and send of the session by shutting the
    // socket down; the fd stays open for its owner. Any thread; once.
    void shutdown_socket();

    // Ends the session's socket: shutdown, then close. The owner only, when
    // the session is over.
    void close_socket();

private:
    std::mutex so_lock; // guards so against a shutdown racing the close
    bool cb_shut = false; // under so_lock
};
