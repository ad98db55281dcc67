// Why a session ends: one vocabulary for the channel, whose senders and
// flusher may end a session from another thread, and for the session's own
// end (session/end.h), which says why.
#pragma once
#include <cstdint>
#include <string_view>

enum class end_cause : uint8_t {
    none,           // not ended (the channel's state while nobody ended it)
    peer_closed,    // the peer ended the stream (a FIN, close_notify, a WebSocket close)
    not_opened,     // it ended before it served: detection or its kind's opening failed (what)
    stopping,       // the bridge stopped before it served
    receive_failed, // error: the receive's -errno (-EPROTO: the TLS layer, the channel says why)
    send_failed,    // error: a send's -errno, on another thread (-EPROTO: the TLS layer)
    queue_limit,    // its output queue would have passed its hard limit
    stalled,        // stall_ms: its queue made no progress for that long
    refused,        // the peer broke its protocol (what says how)
    serial_failed,  // the serial write failed; the endpoint has reported it
};

// Which line says why a peer was refused (refused) or a session could not
// open (not_opened); end_session prints it.
enum class refusal : uint8_t {
    none,
    tls_no_certificate, // a TLS hello, and no certificate to answer it with
    tls_handshake,      // detail: the TLS library's reason, or null
    tls_only,           // a plain session where only TLS is served
    browser_header,     // detail: the header's name, as the peer sent it
    telnet_sub_too_long,
    websocket_origin,   // an upgrade from an origin that may not open one
    websocket_frame,    // detail: what was wrong with the frame
};

struct end_reason {
    end_cause cause = end_cause::peer_closed;
    int error = 0;    // -errno, for receive_failed and send_failed
    int stall_ms = 0; // for stalled: how long no byte was taken
    // For refused: what the peer must be told before the close (a
    // WebSocket close status), 0 for nothing.
    uint16_t status = 0;
    // For refused and not_opened: the line that says why, and what it
    // shows (static text, or bytes that outlive the session's end).
    refusal what = refusal::none;
    std::string_view detail{};
};
