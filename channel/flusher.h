// The flusher: one thread that drains the output queues of every session as
// their sockets become writable, in order, and ends a session whose queue
// stays non-empty without progress for the stall time. It also tells the
// serial reader when every serving session is behind, so that the reader
// reads no faster than the fastest session can take.
#pragma once
#include <cstdint>

#include "os/socket.h"

struct k_tls_t;

// How long a session's queue may hold bytes without any of them leaving
// before the session is ended.
constexpr int64_t k_send_stall_timeout_ms = 5000;

// Starts the thread for the channels chans[0..n-1], whose queues it may
// drain. Returns 0 or -errno. Main thread, before any session serves.
int flusher_start(k_tls_t *const *chans, unsigned n);
// Ends the thread. Main thread, after every session's worker has ended.
void flusher_stop();

// Called by a channel under its out_lock: its queue went from empty to
// holding bytes, or still holds bytes after a send; the flusher waits for
// its socket to become writable.
void flusher_watch(k_tls_t *chan, os::socket_handle so);
// Called by a channel under its out_lock before its socket is closed.
void flusher_forget(k_tls_t *chan, os::socket_handle so);
// Called by a channel under its out_lock when its queue became empty
// (drained or cleared), or took its first bytes.
void flusher_queue_emptied();
void flusher_queue_filled();

// How many sessions have bytes waiting in their queue. Any thread.
unsigned flusher_queued_sessions();
// Waits until fewer than `serving` queues hold bytes, or timeout_ms pass.
// The serial reader, when every serving session is behind.
void flusher_wait_room(unsigned serving, int timeout_ms);
