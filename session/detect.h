// What a new connection of the server speaks: plain or TLS, and which kind
// of session (session/kind.h) its first bytes open.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/socket.h"

struct K_SO_TASK;
struct session_kind;

// What a new connection's first n plain bytes say, from them, the table of
// kinds (session/kinds.h) and the switches of the command line alone: a
// layer to put under the connection (a TLS hello), the kind they open (raw
// when none can), or null while more bytes are needed. room is the most
// bytes that can be looked at: bytes that fill it are decided for the
// first kind that still might claim them.
const session_kind *judge_first_bytes(const uint8_t *first, size_t n, size_t room);

// Detects on the task's new connection s (attached to its channel), serves
// a TLS hello with the server's certificate, and opens the kind the first
// bytes ask for, or raw. The connection has the detection window
// (proc::detect_window_ms, -D) once for its plain first bytes and once
// more, under TLS, for its first plain bytes. Returns the bytes held at the start of the receive
// buffer for the receive path, or -1 when the session must end (the
// connection ended, or a TLS client could not be served). The task's
// worker, before the session serves.
int64_t detect_session(K_SO_TASK *task, os::socket_handle s);
