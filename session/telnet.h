// The Telnet kind of session with remote port control (RFC 2217, over a
// plain or a TLS transport): detected by a negotiation (IAC and WILL, WONT,
// DO or DONT) at the start of a connection when switched on, opened by the
// server's own negotiation, data escaped on the way out and parsed on the
// way in; COM-PORT-OPTION commands change the one serial device
// (session/comport.cpp). The codec itself is telnet/'s.
#pragma once

#include "session/kind.h"

extern const session_kind k_telnet_kind;
