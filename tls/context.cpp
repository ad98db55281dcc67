// TLS contexts: the server context with its built-in protocol and cipher
// settings and its certificates, or the client context, which verifies the
// server against the system's trust anchors. A run makes at most one.
#include "tls/context.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/console.h"
#include "tls/engine.h"
#include "common/state.h"
#include "os/error.h"
#include "os/path.h"

namespace {

// Built-in settings of the server context; the client keeps the library's.
constexpr const char *k_server_cipher_list =
    "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128";
constexpr const char *k_server_tls13_suites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr int k_server_security_level = 2;

using path_buffer = std::array<char, k_tls_path_max + 1>;

constexpr path_buffer first_file_path()
{
    path_buffer path{};
    for (size_t i = 0; k_tls_cert_file[i]; ++i)
        path[i] = k_tls_cert_file[i];
    return path;
}

// What the loads of the certificate files came to, for the start-up line:
// the files loaded, and why the first file that failed did not load. A
// file that is there but cannot be used is a fault of its own, and its
// reason goes ahead of a missing file's.
std::string loaded_files;
std::string first_failure;
bool failed_file_there = false;

// Whether a file of that name is there at all, readable or not: one that
// is there asks for a check, and must not be passed over quietly.
bool file_there(const char *path)
{
    os::path_kind kind;
    return os::kind_of(path, false, &kind) == 0;
}

// Why the files do not load: the system's reason when one cannot be read,
// else the library's reason for the first error it queued.
std::string load_failure(const char *cert_path, const char *key_path)
{
    for (const char *path : {cert_path, key_path})
        if (int error = os::can_read(path))
            return std::string(path) + ": " + os::error_text(error);
    unsigned long e = ERR_peek_error();
    const char *reason = e ? ERR_reason_error_string(e) : nullptr;
    return std::string(cert_path) + ": " + (reason ? reason : "no certificate and key that match");
}

// The paths of the last load_cer, kept between calls; both start out as the
// first certificate file.
path_buffer tls_cer = first_file_path();
path_buffer tls_key = first_file_path();

// Copies path into buffer, or empties the buffer with a line when the path
// is too long. A null path leaves the buffer as it is.
void store_path(path_buffer &buffer, const char *path, const char *name)
{
    if (!path)
        return;
    buffer.fill(0);
    size_t length = strlen(path);
    if (length > k_tls_path_max) {
        con_printf("k_tls_t::load_cer()  %s too long  %u/%u\n", name, unsigned(length),
                   unsigned(k_tls_path_max));
        return;
    }
    memcpy(buffer.data(), path, length + 1);
}

// Loads the chain of cert_path and the key of key_path into ctx and checks
// that they match. The library's error queue is left clear.
bool use_files(SSL_CTX *ctx, const char *cert_path, const char *key_path)
{
    bool ok = SSL_CTX_use_certificate_chain_file(ctx, cert_path) > 0 &&
              SSL_CTX_use_PrivateKey_file(ctx, key_path, SSL_FILETYPE_PEM) > 0 &&
              SSL_CTX_check_private_key(ctx) == 1;
    ERR_clear_error();
    return ok;
}

// Whether the files would load on their own into a context like ctx. A
// file that fails half-way would otherwise leave ctx with a certificate
// whose key is gone, while cb_tls_server still says that TLS is served.
bool files_usable(SSL_CTX *ctx, const char *cert_path, const char *key_path)
{
    SSL_CTX *trial = SSL_CTX_new(TLS_server_method());
    if (!trial)
        return false;
    SSL_CTX_set_security_level(trial, SSL_CTX_get_security_level(ctx));
    bool ok = SSL_CTX_use_certificate_chain_file(trial, cert_path) > 0 &&
              SSL_CTX_use_PrivateKey_file(trial, key_path, SSL_FILETYPE_PEM) > 0 &&
              SSL_CTX_check_private_key(trial) == 1;
    bool there = file_there(cert_path);
    if (!ok && (first_failure.empty() || (there && !failed_file_there))) {
        first_failure = load_failure(cert_path, key_path);
        failed_file_there = there;
    }
    ERR_clear_error();
    SSL_CTX_free(trial);
    return ok;
}

// Prints the expiry warning when the context's certificate is past its end
// of validity.
void warn_if_expired(SSL_CTX *ctx)
{
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    const ASN1_TIME *end = cert ? X509_get0_notAfter(cert) : nullptr;
    if (!end)
        return;
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, end) == 1 && days <= 0 && seconds <= 0)
        con_printf("certificate expired %i days ago\n\n", -days);
}

// Prints the library's version line and makes a context on method; prints
// the failure line when that fails.
SSL_CTX *new_context(const SSL_METHOD *method, const char *failure)
{
    con_printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx)
        con_printf("%s", failure);
    return ctx;
}

void make_server_context()
{
    SSL_CTX *ctx = new_context(TLS_server_method(), "cannot create server SSL context\n\n");
    if (!ctx)
        return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, k_server_cipher_list);
    SSL_CTX_set_ciphersuites(ctx, k_server_tls13_suites);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_security_level(ctx, k_server_security_level);
    proc::tls_server_ctx = ctx;
}

// The client verifies the server against the default verify paths, which
// SSL_CERT_FILE and SSL_CERT_DIR override.
void make_client_context()
{
    SSL_CTX *ctx = new_context(TLS_client_method(), "cannot create client SSL context\n\n");
    if (!ctx)
        return;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    proc::tls_client_ctx = ctx;
    proc::cb_tls_client = true;
}

// Why the library could not use a file: errno's text when the file could
// not be read, else the library's reason.
std::string load_failure(int saved_errno)
{
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SYS || (e == 0 && saved_errno != 0))
        return os::error_text(-(saved_errno ? saved_errno : ERR_GET_REASON(e)));
    const char *reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "no certificate in it";
}

// The server asks every TLS client for a certificate and takes only one
// that chains to an authority of the CA file, at most
// k_tls_client_chain_depth deep. 0, or -1 after the line that says why the
// file cannot be used.
int require_client_certificates(SSL_CTX *ctx)
{
    ERR_clear_error();
    errno = 0;
    std::string why;
    os::path_kind kind;
    if (int error = os::kind_of(k_tls_ca_file, true, &kind))
        why = os::error_text(error);
    else if (kind != os::path_kind::regular)
        why = "not a regular file";
    else if (SSL_CTX_load_verify_file(ctx, k_tls_ca_file) != 1)
        why = load_failure(errno);
    if (!why.empty()) {
        con_printf("!! %s: the client certificate authority cannot be loaded: %s\n\n",
                   k_tls_ca_file, why.c_str());
        ERR_clear_error();
        return -1;
    }
    // The names of the authorities go to the client, so that it can pick
    // its certificate; a file whose names cannot be read still verifies.
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(k_tls_ca_file);
    if (names)
        SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, k_tls_client_chain_depth);
    // A session resumed later carries the client's verified certificate;
    // OpenSSL refuses to resume without a context for it.
    static const unsigned char id[] = "serbridge";
    SSL_CTX_set_session_id_context(ctx, id, sizeof id - 1);
    ERR_clear_error();
    proc::cb_tls_client_auth = true;
    con_printf(":: client certificates from %s are required: only TLS is served\n\n",
               k_tls_ca_file);
    return 0;
}

// The client presents the chain and key of the client certificate file to
// a server that asks for one. 0, or -1 after the line that says why the
// file cannot be used.
int present_client_certificate(SSL_CTX *ctx)
{
    ERR_clear_error();
    errno = 0;
    bool ok = SSL_CTX_use_certificate_chain_file(ctx, k_tls_client_cert_file) > 0 &&
              SSL_CTX_use_PrivateKey_file(ctx, k_tls_client_cert_file, SSL_FILETYPE_PEM) > 0 &&
              SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        con_printf("!! %s: the client certificate cannot be loaded: %s\n\n",
                   k_tls_client_cert_file, load_failure(errno).c_str());
        ERR_clear_error();
        return -1;
    }
    char subject[256];
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    tls_name_text(cert ? X509_get_subject_name(cert) : nullptr, subject, sizeof subject);
    con_printf(":: client certificate from %s: %s\n", k_tls_client_cert_file, subject);
    return 0;
}

} // namespace

int tls_contexts_setup(bool listen, bool cb_tls)
{
    loaded_files.clear();
    first_failure.clear();
    failed_file_there = false;
    if (listen)
        make_server_context();
    else if (cb_tls)
        make_client_context();
    load_cer(k_tls_cert_file, k_tls_cert_file);
    load_cer(k_tls_cert_file_2, k_tls_cert_file_2);
    if (proc::tls_server_ctx && file_there(k_tls_ca_file))
        return require_client_certificates(proc::tls_server_ctx);
    if (proc::tls_client_ctx && file_there(k_tls_client_cert_file))
        return present_client_certificate(proc::tls_client_ctx);
    return 0;
}

void tls_contexts_free()
{
    proc::cb_tls_server = false;
    proc::cb_tls_client = false;
    proc::cb_tls_client_auth = false;
    SSL_CTX *server = proc::tls_server_ctx;
    SSL_CTX *client = proc::tls_client_ctx;
    proc::tls_server_ctx = nullptr;
    proc::tls_client_ctx = nullptr;
    if (server)
        SSL_CTX_free(server);
    if (client)
        SSL_CTX_free(client);
}

int load_cer(const char *cert_path, const char *key_path)
{
    store_path(tls_cer, cert_path, "tls_cer");
    store_path(tls_key, key_path, "tls_key");
    SSL_CTX *ctx = proc::tls_server_ctx;
    const char *cert = tls_cer.data(), *key = tls_key.data();
    if (!ctx || !cert[0] || !key[0])
        return -1;
    if (!files_usable(ctx, cert, key) || !use_files(ctx, cert, key))
        return -1;
    loaded_files += (loaded_files.empty() ? "" : ", ") + std::string(cert);
    proc::cb_tls_server = true;
    warn_if_expired(ctx);
    return 0;
}

void tls_say_certificates()
{
    if (!proc::tls_server_ctx)
        return;
    if (proc::cb_tls_server) {
        con_printf(":: certificate: %s\n", loaded_files.c_str());
        if (failed_file_there) // a second file that is there but broken
            con_printf("!! certificate not used (%s)\n", first_failure.c_str());
    } else // a broken file is a fault to mend; no file at all is plain by choice
        con_printf("%s no certificate (%s): TLS clients are refused\n",
                   failed_file_there ? "!!" : "::",
                   first_failure.empty() ? k_tls_cert_file : first_failure.c_str());
}
