// The TLS contexts of the server and the client, made at start-up from the
// command line and freed at teardown, and the server's certificates, read
// from two PEM files in the current directory that each hold a certificate
// chain and its private key. Beside them, a CA file makes the server ask
// every TLS client for a certificate that chains to it, and a client
// certificate file is what the client mode presents to a server that asks.
#pragma once
#include <cstddef>

// The two certificate files, tried in this order; the second is loaded on
// top of the first.
constexpr const char *k_tls_cert_file = "serbridge.pem";
constexpr const char *k_tls_cert_file_2 = "serbridge2.pem";

// The longest certificate or key path, in bytes; the path buffers hold one
// byte more for the terminator.
constexpr size_t k_tls_path_max = 65535;

// The authorities whose client certificates a server accepts (PEM, one or
// more certificates), and the client's own certificate chain and key (PEM,
// in one file as the server's are).
constexpr const char *k_tls_ca_file = "serbridge-ca.pem";
constexpr const char *k_tls_client_cert_file = "serbridge-client.pem";

// The longest chain of a client certificate, its authorities included,
// that the server verifies; a longer one is refused.
constexpr int k_tls_client_chain_depth = 8;

// Builds the server context when listening, the client context with -t, and
// loads the certificates, the CA file (server) and the client certificate
// file (client). Returns 0, or -1 when a CA or client certificate file that
// is there cannot be used (a line has said why): the bridge must not start
// without the check it asks for. Main thread, during the command-line scan.
int tls_contexts_setup(bool listen, bool cb_tls);

// Says in one line which certificate files the server loaded, or why none
// (the first file's reason: missing, unreadable, or what the library
// refused). Nothing without a server context. Main thread, at start-up.
void tls_say_certificates();

// Clears the flags and frees both contexts. Main thread, at teardown.
void tls_contexts_free();

// Loads a certificate chain and its private key into the server context.
// A null path keeps the one of the previous call (at first the first
// certificate file); a path longer than k_tls_path_max is refused with a
// line and leaves its buffer empty. Returns 0 when the certificate and key
// were loaded and match (cb_tls_server is then set, and an expired
// certificate is named with a warning but used), -1 otherwise. A file that
// fails any check leaves the context as it was. Main thread, at start-up.
int load_cer(const char *cert_path, const char *key_path);
