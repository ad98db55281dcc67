// Process-wide state of the bridge. The set-up writes it before any worker or
// the reader exists; afterwards only the atomics below and the guarded UDP
// peer address change while threads run.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

#include "common/event.h"
#include "common/thread.h"

struct K_SO_TASK;
typedef struct ssl_ctx_st SSL_CTX;

namespace proc {

// The bridge is stopping; set by any thread, never cleared.
extern std::atomic<bool> cb_terminate;

// Switches published by the set-up, read-only afterwards.
extern bool cb_messages;
extern bool cb_listen;
extern bool cb_websocket;
extern bool cb_print_once;
extern bool cb_echo;
extern uint16_t cw_connections;
extern uint64_t buffer_size;   // usable length of each task's receive buffer
extern uint64_t read_size;     // bytes per serial read; length of each send buffer
extern uint8_t *pipe_buffer;   // the serial reader's slice of the block
extern K_SO_TASK *forward_tasks; // the tasks array when forwarding, else null

// Cleared by the receive path after the first packet with print-once.
extern std::atomic<bool> cb_print;
// The client's sockets are UDP; set by the client start-up.
extern std::atomic<bool> cb_udp;
// A SYN line is open on the console; sessions' workers write and read it.
extern std::atomic<bool> cb_line_open;

extern std::atomic<uint32_t> active_sessions; // working sessions
extern std::atomic<uint32_t> task_count;      // next task number

// The UDP server's last peer: written by the UDP worker on each datagram from
// a new port, read by every sender; both under addr_listen_lock.
extern std::mutex addr_listen_lock;
extern sockaddr_in addr_listen;
extern socklen_t addr_listen_size;

// Signalled when a session starts serving; the serial reader waits on it.
extern event_pair ev_connected;
// The serial reader thread.
extern thread_record thread_p;

// TLS contexts and their flags; written at set-up, freed at teardown.
extern SSL_CTX *tls_server_ctx;
extern SSL_CTX *tls_client_ctx;
extern bool cb_tls_server;
extern bool cb_tls_client;

} // namespace proc
