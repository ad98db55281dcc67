// K_SO_TASK: one network session task with its worker thread, its kind,
// its WebSocket and channel records, its flags and its two buffers.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "channel/channel.h"
#include "common/event.h"
#include "common/thread.h"
#include "crypt/crypt.h"
#include "net/address.h"
#include "session/kind.h"
#include "websocket/frame.h"

// The WebSocket state of a session; it ends with the session's channel. The
// decoder fields of ws_state belong to the session's worker; the text/binary
// fields, p_send and the frames on the wire to whoever holds ev_send.
struct k_ws_t : ws_state {
    K_CRYPT crypt;                         // the handshake's digests; worker
    std::mutex ev_send;                    // a whole message or control frame
    std::atomic<uint32_t> send_version{0}; // the generation senders frame for; under ev_send
    uint64_t p_send_size = 0;              // set up once; read under ev_send
    uint8_t *p_send = nullptr;             // framing buffer
    // Where unframing goes on in the receive buffer, and the bytes from
    // there to the end of the receive; the worker's.
    uint8_t *frame_at = nullptr;
    uint64_t frame_left = 0;
    k_tls_t tls;
};

// The longest note on a session line, with its terminator.
constexpr size_t k_session_note_size = 256;

struct K_SO_TASK {
    K_SO_TASK();
    ~K_SO_TASK();
    K_SO_TASK(const K_SO_TASK &) = delete;
    K_SO_TASK &operator=(const K_SO_TASK &) = delete;

    event_pair ev_start; // start signal of the worker
    k_ws_t ws;
    k_tls_t &tls = ws.tls;
    // What kind of session this is: set by the worker before the session
    // serves, read by senders once it serves.
    std::atomic<const session_kind *> kind{&k_raw_kind};
    // Written by the worker (or main before the start), read by the reader
    // and by forwarding sessions.
    std::atomic<bool> cb_in_use{false};
    std::atomic<bool> cb_serving{false};
    std::atomic<bool> cb_active{false};
    thread_record thread_rw;
    uint32_t task_id = 0;
    bool cb_udp_task = false;     // the single task of a UDP server
    uint8_t *pRAM = nullptr;      // receive buffer, buffer_size bytes
    uint8_t *pRAM_send = nullptr; // framing buffer, read_size bytes
    net_address peer{};           // this session's peer, for its SYN line
    // What the session line adds to the kind, set by the worker before the
    // session serves and cleared when it starts: the subject of a TLS
    // client's certificate, and what the kind says of itself (a
    // WebSocket's Origin). Printable text.
    char client_name[k_session_note_size] = {};
    char kind_note[k_session_note_size] = {};
    uint32_t active_at_start = 0; // sessions working when it started; the worker's

    // Sends one buffer to this session by its kind (session/send.cpp).
    // Returns 0 when the bytes went out or the failure is a quiet one, -1
    // when the session does not serve, else the -errno of a failure that
    // ends the session (it has been ended, and its worker says why). Never
    // waits on the session: what its socket does not take is queued.
    // Reader and forwarding threads.
    int send_data(const void *data, uint64_t size);

    // The kind's name as the kind line prints it: "RAW", "TLS", "WS", ...
    const char *kind_name() const;

    // Starts the worker on entry; returns 0 or the pthread error. Main
    // thread.
    int start_worker(void *(*entry)(void *));
    // Ends the worker: wakes it and joins it. Main thread, at teardown,
    // after the bridge was stopped.
    void end_worker();
};
