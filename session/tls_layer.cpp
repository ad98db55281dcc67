// The TLS layer's row: its hello, and its start over the task's channel.
#include "session/tls_layer.h"

#include "common/console.h"
#include "common/state.h"
#include "session/task.h"
#include "tls/engine.h"

namespace {

// A TLS record header (type, version, length) and the handshake type.
constexpr size_t k_tls_hello_size = 5 + 1;
constexpr uint8_t k_tls_handshake_record = 0x16;
constexpr uint8_t k_tls_client_hello = 0x01;

// A hello is told apart whatever the switches: without a certificate it
// is refused with a line.
bool always() { return true; }

detect_verdict tls_hello(const uint8_t *first, size_t n)
{
    if (n == 0)
        return detect_verdict::maybe;
    if (first[0] != k_tls_handshake_record)
        return detect_verdict::no;
    if (n < k_tls_hello_size)
        return detect_verdict::maybe;
    return first[5] == k_tls_client_hello ? detect_verdict::yes : detect_verdict::no;
}

// A TLS hello: served with the server's certificate, else the connection
// ends. A handshake the library refused is said with its reason (its alert
// has gone to the client); a client that left, or ran out of time, is not
// (the time limit has its own line). True when the TLS session is up.
bool start_tls(K_SO_TASK *task, os::socket_handle s)
{
    k_tls_t &t = task->tls;
    if (!proc::cb_tls_server) {
        task->open_end.what = refusal::tls_no_certificate;
        return false;
    }
    if (t.setup_tls(proc::tls_server_ctx, s, nullptr) != 0)
        return false;
    if (t.server_handshake() == 0) {
        if (proc::cb_tls_client_auth)
            tls_peer_subject(t.ssl.load(), task->client_name, sizeof task->client_name);
        return true;
    }
    if (t.tls_error.load() > 0) {
        const char *reason = t.tls_reason.load();
        task->open_end.what = refusal::tls_handshake;
        task->open_end.detail = reason ? reason : "(null)";
    }
    return false;
}

// The layer's opening: 0 with TLS under the connection, -1 when it ends.
int64_t open_tls(K_SO_TASK *task, uint64_t)
{
    return start_tls(task, task->tls.so.load()) ? 0 : -1;
}

} // namespace

const session_kind k_tls_layer = {
    .name = "TLS",
    .tls_name = "TLS",
    .enabled = always,
    .listed = nullptr,
    .say_start = nullptr,
    .layer = true,
    .detect = tls_hello,
    .open = open_tls,
    .late_open = nullptr,
    .send = nullptr,
    .unframe = nullptr,
    .goodbye = nullptr,
    .line_changed = nullptr,
    .watches_line = nullptr,
};
