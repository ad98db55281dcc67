// A Telnet session as its two files see it: its state, and what the
// COM-PORT-OPTION side (session/comport.h) asks of the session
// (session/telnet.cpp): its sends, its fault lines, its masks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "session/kind_state.h"
#include "telnet/options.h"
#include "telnet/parser.h"
#include "telnet/protocol.h"

struct K_SO_TASK;

// A Telnet session's state, made by its opening. The parser, the
// negotiation and the receive cursor belong to the session's worker; the
// masks and cb_com_port are written by the worker and read by the line
// watcher under the task's ev_send; cb_live and send_gen belong to whoever
// holds ev_send (the worker's answers, the serial reader, forwarding
// sessions, the line watcher, another session's worker that changed the
// line).
struct k_tn_t : kind_state {
    tn_parser parser;
    tn_options options;
    uint8_t *scan_at = nullptr; // where parsing goes on in the receive buffer
    uint64_t scan_left = 0;     // and the bytes from there to the end of the receive
    bool cb_fault_said = false; // a protocol fault was said this session
    std::atomic<bool> cb_com_port{false};
    std::atomic<uint8_t> modem_mask{k_cpo_default_modem_mask};
    std::atomic<uint8_t> line_mask{k_cpo_default_line_mask};
    bool cb_live = false;  // under ev_send: a Telnet session serves send_gen
    uint32_t send_gen = 0; // under ev_send
};

// The state of the task's Telnet session. Its worker.
k_tn_t &telnet_state(K_SO_TASK *task);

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

// The masks of the Telnet session of generation gen when it agreed to
// COM-PORT-OPTION: false when that session is not one. Any thread.
bool telnet_masks(K_SO_TASK *task, uint32_t gen, uint8_t *modem, uint8_t *line);
