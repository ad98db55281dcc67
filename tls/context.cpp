// TLS contexts. Until certificates are supported no context is made: the
// server then closes a connection that opens with a TLS ClientHello, and a
// client configured for TLS makes no connection.
#include "tls/context.h"

#include <openssl/ssl.h>

#include "common/state.h"

void tls_contexts_setup(bool, bool) {}

void tls_contexts_free()
{
    proc::cb_tls_server = false;
    proc::cb_tls_client = false;
    SSL_CTX *server = proc::tls_server_ctx;
    SSL_CTX *client = proc::tls_client_ctx;
    proc::tls_server_ctx = nullptr;
    proc::tls_client_ctx = nullptr;
    if (server)
        SSL_CTX_free(server);
    if (client)
        SSL_CTX_free(client);
}
