// The TLS engine over memory BIOs: a session object, its input and output
// buffers, and the one reading of the library's error codes.
#include "tls/engine.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/printable.h"

int tls_error_of(SSL *s, int ret)
{
    return ret > 0 ? SSL_ERROR_NONE : SSL_get_error(s, ret);
}

namespace {

// A client checks that the server's certificate names the host it was
// given: an IP address entry for an address, a DNS name entry for a name
// (which also goes out as the server name, SNI). A certificate from a
// trusted authority for another host must not do, and neither must one
// whose only match is its common name, which RFC 6125 retired.
bool name_the_host(SSL *s, const char *host)
{
    X509_VERIFY_PARAM *param = SSL_get0_param(s);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1)
        return true;
    ERR_clear_error();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(s, host) == 1 && SSL_set_tlsext_host_name(s, host) == 1;
}

} // namespace

SSL *tls_engine_new(SSL_CTX *ctx, const char *host, BIO **in, BIO **out)
{
    *in = *out = nullptr;
    SSL *s = ctx ? SSL_new(ctx) : nullptr;
    if (!s)
        return nullptr;
    BIO *bio_in = BIO_new(BIO_s_mem());
    BIO *bio_out = bio_in ? BIO_new(BIO_s_mem()) : nullptr;
    bool server = SSL_is_server(s) != 0;
    bool named = server || !host || name_the_host(s, host);
    if (!bio_in || !bio_out || !named) {
        BIO_free(bio_in);
        BIO_free(bio_out);
        SSL_free(s);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_bio(s, bio_in, bio_out);
    if (server)
        SSL_set_accept_state(s);
    else
        SSL_set_connect_state(s);
    *in = bio_in;
    *out = bio_out;
    return s;
}

void tls_answer_now(SSL *s)
{
    if (SSL_get_key_update_type(s) == SSL_KEY_UPDATE_NONE)
        return;
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(s, "", 0, &written) != 1)
        ERR_clear_error(); // the next write says what went wrong
}

const char *tls_failure_reason(SSL *s)
{
    long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK)
        return X509_verify_cert_error_string(verify);
    unsigned long e = ERR_peek_error();
    return e ? ERR_reason_error_string(e) : nullptr;
}

char *tls_name_text(X509_NAME *name, char *out, size_t size)
{
    out[0] = '\0';
    BIO *text = name ? BIO_new(BIO_s_mem()) : nullptr;
    if (!text)
        return out;
    // RFC 2253 escapes what it must; what it leaves above 0x7e (UTF-8) is
    // made printable by the copy.
    if (X509_NAME_print_ex(text, name, 0, XN_FLAG_RFC2253) >= 0) {
        char *data = nullptr;
        long n = BIO_get_mem_data(text, &data);
        printable_copy(data, n > 0 ? size_t(n) : 0, out, size);
    }
    BIO_free(text);
    ERR_clear_error();
    return out;
}

char *tls_peer_subject(SSL *s, char *out, size_t size)
{
    X509 *peer = s ? SSL_get0_peer_certificate(s) : nullptr;
    return tls_name_text(peer ? X509_get_subject_name(peer) : nullptr, out, size);
}

bool tls_engine_close(SSL *s)
{
    if (!SSL_is_init_finished(s) || (SSL_get_shutdown(s) & SSL_SENT_SHUTDOWN)) {
        ERR_clear_error();
        return false;
    }
    bool wrote = SSL_shutdown(s) >= 0;
    ERR_clear_error();
    return wrote;
}

void tls_engine_free(SSL *s)
{
    SSL_free(s);
    ERR_clear_error();
}

bool tls_input_lend(BIO *in, uint64_t wanted, tls_input_space *space)
{
    BUF_MEM *buf = nullptr;
    // The library reads its input from the front of this buffer; getting it
    // moves the unread bytes to the start and sets length to their count.
    BIO_get_mem_ptr(in, &buf);
    if (!buf)
        return false;
    size_t held = buf->length;
    size_t room = size_t(std::min<uint64_t>(std::max<uint64_t>(wanted, k_tls_input_room), INT_MAX));
    if (buf->max - held < room) {
        if (BUF_MEM_grow(buf, held + room) == 0) {
            buf->length = held;
            return false;
        }
        buf->length = held;
        // The buffer may have moved: hand it back so the BIO reads from it.
        BIO_set_shutdown(in, BIO_NOCLOSE);
        BIO_set_mem_buf(in, buf, BIO_CLOSE);
    }
    space->p = reinterpret_cast<uint8_t *>(buf->data) + held;
    space->size = std::min<size_t>(buf->max - held, INT_MAX);
    space->held = held;
    return true;
}

void tls_input_commit(BIO *in, const tls_input_space &space, size_t n)
{
    // A library call made while the space was lent (a send that had to
    // read during a renegotiation) may have consumed some of the unread
    // bytes; what it left is moved to the start, and the received bytes
    // must follow it directly.
    size_t unread = size_t(BIO_ctrl_pending(in));
    BUF_MEM *buf = nullptr;
    BIO_get_mem_ptr(in, &buf);
    if (unread < space.held)
        memmove(buf->data + unread, buf->data + space.held, n);
    buf->length = unread + n;
    BIO_set_shutdown(in, BIO_NOCLOSE);
    BIO_set_mem_buf(in, buf, BIO_CLOSE);
}

int tls_input_put(BIO *in, const void *data, size_t n)
{
    return BIO_write(in, data, int(std::min<size_t>(n, INT_MAX)));
}

BUF_MEM *tls_output(BIO *out)
{
    BUF_MEM *buf = nullptr;
    BIO_get_mem_ptr(out, &buf);
    return buf;
}

void tls_output_clear(BIO *out, BUF_MEM *buf)
{
    buf->length = 0;
    BIO_set_shutdown(out, BIO_NOCLOSE);
    BIO_set_mem_buf(out, buf, BIO_CLOSE);
}
