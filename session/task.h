// K_SO_TASK: one network session task with its worker thread, its kind,
// its WebSocket, Telnet and channel records, its flags and its two buffers.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "channel/channel.h"
#include "common/event.h"
#include "common/thread.h"
#include "crypt/crypt.h"
#include "page/control.h"
#include "net/address.h"
#include "session/kind.h"
#include "telnet/encode.h"
#include "telnet/options.h"
#include "telnet/parser.h"
#include "telnet/protocol.h"
#include "websocket/frame.h"

// The WebSocket state of a session; it ends with the session's channel. The
// decoder fields of ws_state belong to the session's worker; the text/binary
// fields, p_send and the frames on the wire to whoever holds ev_send.
struct k_ws_t : ws_state {
    K_CRYPT crypt;                         // the handshake's digests; worker
    uint32_t opcode_mode = 0;              // the command line's opcode_forced; set up once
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

// The Telnet state of a session (session/telnet.cpp). The parser, the
// negotiation and the receive cursor belong to the session's worker; the masks and cb_com_port are written by the worker and read by
// the line watcher; cb_live, send_gen and the framing buffer's bytes belong
// to whoever holds ev_send. Every kind that frames into the framing buffer
// does so only under its own send lock and while its session is live, and a
// kind's goodbye ends its liveness under that lock, so two kinds never
// share the buffer.
struct k_tn_t {
    tn_parser parser;
    tn_options options;
    uint8_t *scan_at = nullptr; // where parsing goes on in the receive buffer
    uint64_t scan_left = 0;     // and the bytes from there to the end of the receive
    bool cb_fault_said = false; // a protocol fault was said this session
    std::atomic<bool> cb_com_port{false};
    std::atomic<uint8_t> modem_mask{k_cpo_default_modem_mask};
    std::atomic<uint8_t> line_mask{k_cpo_default_line_mask};
    std::mutex ev_send;     // a whole send: data, an answer, a notice
    bool cb_live = false;   // under ev_send: a Telnet session serves send_gen
    uint32_t send_gen = 0;  // under ev_send
};

// A console session's side of the console protocol: the control message
// being gathered from the page's text message, and the opcode of the
// message in progress. The session's worker.
struct k_console_t {
    control_reader control;
    uint32_t message_opcode = 0;
};
// The longest note on a session line, with its terminator.
constexpr size_t k_session_note_size = 256;

class session_hub;

// What became of a buffer given to K_SO_TASK::send_data.
struct send_outcome {
    enum what_t {
        sent,        // it went out or waits in the queue
        dropped,     // a quiet failure: the session is ending or its peer is gone
        not_serving, // the session does not serve: nothing was sent
        failed,      // error: the send's -errno; a stream session has been ended
                     // (its worker says why), a datagram's failure was said
    } what = sent;
    int error = 0;
};

struct K_SO_TASK {
    K_SO_TASK();
    ~K_SO_TASK();
    K_SO_TASK(const K_SO_TASK &) = delete;
    K_SO_TASK &operator=(const K_SO_TASK &) = delete;

    event_pair ev_start; // start signal of the worker
    k_ws_t ws;
    k_tn_t tn;
    k_tls_t &tls = ws.tls;
    k_console_t console;
    // What kind of session this is: set by the worker before the session
    // serves, read by senders once it serves.
    std::atomic<const session_kind *> kind{&k_raw_kind};
    // Written by the worker (or main before the start), read by the reader
    // and by forwarding sessions.
    std::atomic<bool> cb_in_use{false};
    std::atomic<bool> cb_serving{false};
    std::atomic<bool> cb_active{false};
    thread_record thread_rw;
    // The hub that owns the task and passes its session's bytes on: given
    // by the set-up before the worker starts.
    session_hub *hub = nullptr;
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
    // Why the session's opening failed, for end_session: set where it
    // failed, reset when the session starts. The worker's.
    end_reason open_end{end_cause::not_opened};
    // Its client sent nothing within the detection window, and nothing
    // since: a browser's spare connection may yet ask for the page on it
    // (session/page.h). The worker's.
    bool cb_silent_start = false;
    // The session's first receive is still to come: a raw session refuses
    // a web browser's request in it (session/raw.cpp). The worker's.
    bool cb_first_receive = false;

    // Sends one buffer to this session by its kind (session/send.cpp).
    // Never waits on the session: what its socket does not take is queued.
    // Reader and forwarding threads.
    send_outcome send_data(const void *data, uint64_t size);
    // What the result r of any send to this session (k_tls_t::send's
    // contract) means for it: sent, a quiet failure, or a failure that
    // ends a stream session (its worker says why) or, for a datagram, is
    // said at once. Any thread.
    send_outcome settle_send(int64_t r);

    // The kind's name as the kind line prints it: "RAW", "TLS", "WS",
    // "TELNET", ...
    const char *kind_name() const;

    // Starts the worker on entry; returns 0 or the pthread error. Main
    // thread.
    int start_worker(void *(*entry)(void *));
    // Ends the worker: wakes it and joins it. Main thread, at teardown,
    // after the bridge was stopped.
    void end_worker();
};
