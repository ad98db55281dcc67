// K_SO_TASK: one network session task with its worker thread, its kind and
// the state its kind keeps (session/kind_state.h), its channel, its flags
// and its two buffers.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "channel/channel.h"
#include "common/event.h"
#include "common/thread.h"
#include "net/address.h"
#include "session/kind.h"
#include "session/kind_state.h"

// The longest note on a session line, with its terminator.
constexpr size_t k_session_note_size = 256;

struct session_hub;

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
    k_tls_t tls;         // the channel: the session's transport and output queue
    // The send lock of the kind that serves: a whole framed send, and the
    // making and clearing of the kind's state. Every kind that frames into
    // the framing buffer does so only under it and while its session is
    // live, and a kind's goodbye ends its liveness under it.
    std::mutex ev_send;
    // The serving kind's own state: made by the kind when it takes the
    // session, cleared when the session ends (end_state), both by the worker
    // under ev_send. Other threads look at it only under ev_send.
    kind_slot state;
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
    const session_hub *hub = nullptr;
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

    // Makes the state of the kind that takes the session, ending any other.
    // The task's worker.
    template <class T> T &make_state()
    {
        std::lock_guard<std::mutex> g(ev_send);
        return state.make<T>();
    }
    // Ends the kind's state with the session. The task's worker.
    void end_state()
    {
        std::lock_guard<std::mutex> g(ev_send);
        state.clear();
    }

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
