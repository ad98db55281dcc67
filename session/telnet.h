// The Telnet kind of session with remote port control (RFC 2217, over a
// plain or a TLS transport): detected by a negotiation (IAC and WILL, WONT,
// DO or DONT) at the start of a connection when switched on, opened by the
// server's own negotiation, data escaped on the way out and parsed on the
// way in; COM-PORT-OPTION commands change the one serial device
// (session/comport.cpp). The codec itself is telnet/'s.
#pragma once
#include <cstddef>
#include <cstdint>

#include "session/kind.h"

extern const session_kind k_telnet_kind;

struct K_SO_TASK;

// Sends whole bytes of the server's own (a negotiation, an answer) to the
// task's live Telnet session, under its send lock, ahead of the data queued
// for it (k_tls_t::send_ahead). The task's worker.
void telnet_send_command(K_SO_TASK *task, const uint8_t *bytes, size_t n);

// Sends whole bytes of the server's own to the Telnet session of
// generation gen when it agreed to COM-PORT-OPTION (a notification, a
// setting another session changed), ahead of the data queued for it.
// Returns as k_tls_t::send_ahead does, -ENOTCONN when that session is not one.
// Any thread but the session's own worker.
int64_t telnet_tell(K_SO_TASK *task, uint32_t gen, const void *bytes, uint64_t size);

// Says a protocol fault of the client in one line, once per session; the
// session goes on. The task's worker.
void telnet_say_fault(K_SO_TASK *task, const char *what);

// Whether the task serves a Telnet session that agreed to COM-PORT-OPTION
// and wants modem-state or line-state events. Any thread.
bool telnet_watches_lines(K_SO_TASK *task);
