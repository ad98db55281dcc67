// The TLS contexts of the server and the client, made at start-up from the
// command line and freed at teardown, and the server's certificates, read
// from two PEM files in the current directory that each hold a certificate
// chain and its private key.
#pragma once
#include <cstddef>

// The two certificate files, tried in this order; the second is loaded on
// top of the first.
constexpr const char *k_tls_cert_file = "serbridge.pem";
constexpr const char *k_tls_cert_file_2 = "serbridge2.pem";

// The longest certificate or key path, in bytes; the path buffers hold one
// byte more for the terminator.
constexpr size_t k_tls_path_max = 65535;

// Builds the server context when listening, the client context with -t, and
// loads the certificates. Main thread, during the command-line scan.
void tls_contexts_setup(bool listen, bool cb_tls);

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
