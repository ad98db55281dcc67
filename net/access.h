// Who may connect, as the accept loop and the UDP receive ask it: the
// allow-list of the command line (proc::allow_list; none set lets everyone
// in), and the refusal of a peer from elsewhere, said in a line that is
// limited in rate so that a flood of them cannot fill the log.
#pragma once
#include "net/address.h"
#include "os/socket.h"

// At most this many refusal lines per window; the rest are counted and
// told with the next line said.
constexpr unsigned k_refusal_lines = 10;
constexpr int64_t k_refusal_window_ms = 1000;

// Whether a peer at address a may connect. Any thread.
bool access_allowed(const net_address &a);

// Refuses the accepted connection s from peer: closed at once with a
// reset (no lingering state for a refused peer), and said. Any thread.
void access_refuse_connection(os::socket_handle s, const net_address &peer);

// Says that a datagram from peer was dropped. Any thread.
void access_refuse_datagram(const net_address &peer);
