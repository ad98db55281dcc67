// Process-wide state of the bridge, in one place, each with who writes it
// and who reads it. The set-up (main thread) writes the switches before any
// worker or the reader exists; afterwards only the atomics change while
// threads run.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/event.h"
#include "common/thread.h"

struct net_allow_list;
struct ws_origin_list;
typedef struct ssl_ctx_st SSL_CTX;

namespace proc {

// The bridge is stopping. Set (never cleared) by stop_bridge, a failed
// serial read or write, an accept failure that stops, and the client start
// (so that its first ended connection ends it); read by every loop.
extern std::atomic<bool> cb_terminate;
// The run failed after it started (an accept failure that stops it): the
// exit code says so. Set by the failing worker, read by main at the end.
extern std::atomic<bool> cb_run_failed;
// A stop was requested or the serial side ended: no session may start now.
// Set only by stop_bridge; read by the accept loop and the client start.
extern std::atomic<bool> cb_shutdown;

// Switches and sizes: written by the set-up, read-only afterwards.
extern bool cb_messages;          // progress lines on; all session code
extern bool cb_listen;            // workers run the server loop; workers
extern bool cb_websocket;         // WebSocket upgrades recognised; accept loop
extern bool cb_page;              // the console page served (WebSocket on); accept loop
extern uint32_t websocket_mode;   // 0 choose per message, 1 always text, 2 always binary; WebSocket
extern bool cb_print_once;        // print only the first packet; receive path
extern bool cb_echo;              // echo serial bytes on stderr; reader
extern uint16_t cw_connections;   // used tasks; everyone
extern uint64_t buffer_size;      // usable length of each receive buffer
extern uint64_t read_size;        // bytes per serial read; each send buffer
extern uint8_t *pipe_buffer;      // the reader's slice of the block; reader
extern bool cb_rfc2217;           // Telnet (RFC 2217) sessions recognised; accept loop
extern uint32_t detect_window_ms; // a new connection's time to show what it speaks; detection

// Who may connect, each null or off when not asked for: written by the
// set-up, read by the accept loops, the UDP receive, detection and the
// WebSocket handshake.
extern const net_allow_list *allow_list; // the networks that may connect
extern const ws_origin_list *origins;    // the origins that may open a WebSocket
extern bool cb_tls_only;                 // plain sessions are refused

// Print network packets. Set-up writes it; the receive path clears it after
// the first packet with print-once.
extern std::atomic<bool> cb_print;
// A SYN line is open on the console. Sessions' workers write and read it.
extern std::atomic<bool> cb_line_open;

// Sessions working; the accept loop and the client change it atomically.
extern std::atomic<uint32_t> active_sessions;
// Next task number; tasks are constructed and destroyed by the main thread.
extern std::atomic<uint32_t> task_count;

// Signalled when a session starts serving (accept loop, UDP receive, client
// start) and by stop_bridge; the serial reader waits on it.
extern event_pair ev_connected;
// The serial reader thread: started and joined by the main thread.
extern thread_record thread_p;
// Wakes the line watcher: a Telnet session asked for modem or line-state
// events, or the bridge stops. Set by sessions' workers and stop_bridge.
extern event_pair ev_line_watch;

// TLS contexts and their flags: written at set-up, read by sessions, freed
// at teardown after every session has ended.
extern SSL_CTX *tls_server_ctx;
extern SSL_CTX *tls_client_ctx;
extern bool cb_tls_server;
extern bool cb_tls_client;
// The server asks every TLS client for a certificate from its CA file.
extern bool cb_tls_client_auth;

} // namespace proc
