// The TLS engine: an OpenSSL session that reads its input from one memory
// BIO and writes its output to another, and never touches a socket. These
// functions make and free such a session, run one library call and say what
// the session needs next, move bytes into and out of its BIOs and read its
// errors in one place; the channel (channel/tls_transport.cpp) adds the
// socket and the locks. None of them locks: the caller holds ev_tls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <openssl/err.h>
#include <openssl/ssl.h>

// Room that the input buffer of a session keeps for one receive: a full
// record of plain bytes and its header, padding and tag.
constexpr size_t k_tls_input_room = 16384 + 1024;

// The result of the library call just made on s, whose error queue was
// cleared before it: SSL_ERROR_NONE for ret > 0, else the SSL_get_error
// code for ret.
int tls_error_of(SSL *s, int ret);

// What a session needs after a library call (Asio's engine says the same:
// want input, want output, done). Output never has to wait here, since it
// goes into memory: the caller sends what the call wrote after every step.
enum class tls_want {
    done,   // the call succeeded; result holds its return value
    input,  // the call needs more bytes from the peer
    closed, // the peer closed the session with close_notify
    failed, // the call failed; code holds SSL_get_error's value
};

struct tls_step {
    tls_want want;
    int result; // the call's return value
    int code;   // SSL_get_error for it (SSL_ERROR_NONE when done)
};

// Runs op(), a call of the library on s, with the error queue cleared first,
// and tells what the session needs next.
template <class Op> tls_step tls_perform(SSL *s, Op op);

// Writes what the session owes its peer after a read: OpenSSL answers a
// TLS 1.3 KeyUpdate that asks for one only with the next write, so an
// empty write makes the answer now. Call after each library call.
void tls_answer_now(SSL *s);

// The reason of the last failure on s, for a line: the verification error
// when the peer's certificate was refused, else the library's reason for
// the first error in the queue, or null. A static text, never key material.
const char *tls_failure_reason(SSL *s);

// A certificate name in RFC 2253 form ("CN=alice,O=Plant 4"), printable
// ASCII only, cut to size - 1 bytes; empty for a null name. Returns out.
char *tls_name_text(X509_NAME *name, char *out, size_t size);
// The subject of the peer's certificate on s as tls_name_text gives it;
// empty when the peer sent none.
char *tls_peer_subject(SSL *s, char *out, size_t size);

// Makes a session object on ctx with two memory BIOs attached (*in for its
// input, *out for its output), in the accept state when ctx is a server
// context and in the connect state otherwise. For a client session host,
// when given, is what the server's certificate must name: an IP address
// (IPv4 or IPv6, no brackets) as an IP address entry, anything else as a
// DNS name entry, which is also sent as the server name. Returns the
// session, or null (with nothing left allocated) when an object could not
// be made or host can be neither.
SSL *tls_engine_new(SSL_CTX *ctx, const char *host, BIO **in, BIO **out);

// Starts the orderly end of a session: its close_notify goes into the
// output, once; nothing is written when the handshake never finished or the
// session failed (a failure wrote its own alert). Returns whether it wrote.
bool tls_engine_close(SSL *s);

// Ends a session object for good; what its output still holds is freed
// with it unsent. Called once, by its last user.
void tls_engine_free(SSL *s);

// Free space behind the unread input of a session, lent to one socket
// receive so that the received bytes need no second copy.
struct tls_input_space {
    uint8_t *p = nullptr; // where the received bytes go
    size_t size = 0;      // how many may go there
    size_t held = 0;      // unread bytes in front of p when it was lent
};

// Makes the buffer of `in` hold its unread input plus at least
// max(wanted, k_tls_input_room) free bytes and lends that space. False when
// the buffer could not grow: the caller then receives elsewhere and uses
// tls_input_put.
bool tls_input_lend(BIO *in, uint64_t wanted, tls_input_space *space);
// Appends the n bytes received into the lent space to the unread input of
// `in`. Bytes that the library read from `in` meanwhile are accounted for.
void tls_input_commit(BIO *in, const tls_input_space &space, size_t n);
// Appends n bytes to the unread input of `in`. Returns what BIO_write
// returned.
int tls_input_put(BIO *in, const void *data, size_t n);

// The output that waits in `out`, from its start; null when the BIO has no
// buffer.
BUF_MEM *tls_output(BIO *out);
// Forgets the output of `out` once it was handed to the socket; the buffer
// itself stays for the next output.
void tls_output_clear(BIO *out, BUF_MEM *buf);

// ---- template definitions ----

template <class Op> tls_step tls_perform(SSL *s, Op op)
{
    ERR_clear_error();
    int r = op();
    int code = tls_error_of(s, r);
    if (code == SSL_ERROR_NONE)
        return {tls_want::done, r, code};
    if (code == SSL_ERROR_WANT_READ)
        return {tls_want::input, r, code};
    if (code == SSL_ERROR_ZERO_RETURN)
        return {tls_want::closed, r, code};
    return {tls_want::failed, r, code};
}
