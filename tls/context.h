// The TLS contexts of the server and the client, made at start-up from the
// command line and freed at teardown.
#pragma once

// Builds the server context when listening, the client context with -t, and
// loads the certificates. Main thread, during the command-line scan.
void tls_contexts_setup(bool listen, bool cb_tls);

// Clears the flags and frees both contexts. Main thread, at teardown.
void tls_contexts_free();
