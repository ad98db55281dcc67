// What a new connection of the server speaks: plain or TLS, and which kind
// of session (session/kind.h) its first bytes open.
#pragma once
#include <cstdint>

struct K_SO_TASK;

// Detects on the task's new connection s (attached to its channel), serves
// a TLS hello with the server's certificate, and opens the kind the first
// bytes ask for, or raw. The connection has the detection window
// (proc::detect_window_ms, -D) once for its plain first bytes and once
// more, under TLS, for its first plain bytes. Returns the bytes held at the start of the receive
// buffer for the receive path, or -1 when the session must end (the
// connection ended, or a TLS client could not be served). The task's
// worker, before the session serves.
int64_t detect_session(K_SO_TASK *task, int s);
