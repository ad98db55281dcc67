// The TLS paths of the channel. Until they land a channel stays plain.
#include "tls/channel.h"

int k_tls_t::setup_tls(SSL_CTX *, int fd, const char *)
{
    attach(fd);
    return -1;
}

int k_tls_t::server_handshake() { return -1; }
int k_tls_t::client_handshake() { return -1; }
int64_t k_tls_t::tls_recv(SSL *, void *, uint64_t) { return -1; }
int64_t k_tls_t::tls_send(SSL *, const void *, uint64_t) { return -1; }
void k_tls_t::release_tls() {}
