// The stack that TLS needs on a thread of the bridge (started by
// thread_record, with k_thread_stack_size reserved): the thread's stack is
// painted before the work and the deepest byte that changed is found after
// it. The work is a full handshake of either side followed by a send and a
// receive, with RSA-2048 and ECDSA certificates, over TLS 1.2 and 1.3.
#include "tests/tls/tls_support.h"

#include <functional>
#include <pthread.h>

#include "common/thread.h"
#include "tests/sanitized.h"

namespace {

using namespace tls_test;

#if SANITIZED_BUILD
constexpr bool k_instrumented = true; // frames are larger; figures only
#else
constexpr bool k_instrumented = false;
#endif

// What the deepest TLS work may use of the thread's stack: half of it, so
// that the frames of the session code around it and paths the test does
// not take (another library version, other peers' choices) have as much
// again.
constexpr size_t k_safety_factor = 2;

constexpr uint8_t k_paint = 0xA5;
// Left unpainted below the probe's own frame, for the painting call.
constexpr size_t k_paint_gap = 4096;

struct stack_probe {
    std::function<void()> work;
    size_t used = 0;   // bytes from the top of the stack down to the deepest change
    size_t usable = 0; // the stack the thread has
};

__attribute__((noinline)) void paint(uint8_t *from, uint8_t *to)
{
    for (volatile uint8_t *p = from; p < to; ++p)
        *p = k_paint;
}

void *probe_main(void *arg)
{
    auto *probe = static_cast<stack_probe *>(arg);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void *low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    uint8_t *bottom = static_cast<uint8_t *>(low);
    uint8_t *frame = static_cast<uint8_t *>(__builtin_frame_address(0));
    paint(bottom, frame - k_paint_gap);
    probe->work();
    const volatile uint8_t *p = bottom;
    while (p < frame && *p == k_paint)
        ++p;
    probe->used = size_t(bottom + size - p);
    probe->usable = size;
    return nullptr;
}

// Runs both sides' work on two threads of the bridge at once.
void run_probes(stack_probe &server, stack_probe &client)
{
    thread_record server_thread, client_thread;
    ASSERT_EQ(server_thread.start(probe_main, &server), 0);
    ASSERT_EQ(client_thread.start(probe_main, &client), 0);
    server_thread.join();
    client_thread.join();
}

struct stack_case {
    const char *name;
    key_type key;
    int version;
};

// Server contexts of the bridge per key type, each with its chain from an
// authority of the same key type, and that authority.
struct keyed_pki {
    issued ca;
    issued leaf;
    bridge_contexts contexts;
};

const keyed_pki &pki_for(key_type key)
{
    auto make = [](key_type k) {
        keyed_pki p;
        p.ca = issue({.name = "stack test CA", .ip = "", .ca = true, .key = k});
        p.leaf = issue({.name = "stack test server", .key = k}, &p.ca);
        p.contexts = make_contexts({p.leaf.cert.get(), p.ca.cert.get()}, p.leaf.key.get(),
                                   p.ca.cert.get());
        return p;
    };
    static const keyed_pki ecdsa = make(key_type::ecdsa_p256);
    static const keyed_pki rsa = make(key_type::rsa_2048);
    return key == key_type::rsa_2048 ? rsa : ecdsa;
}

class ThreadStack : public testing::TestWithParam<stack_case> {};

TEST_P(ThreadStack, HoldsAHandshakeAndTheFirstBytesWithRoomToSpare)
{
    const keyed_pki &p = pki_for(GetParam().key);
    owned<SSL_CTX> client_ctx = client_context_for(GetParam().version, p.ca.cert.get());
    channel_pair pair;
    const std::string up = pattern(300000, 1), down = pattern(300000, 2);
    std::string got_up, got_down;
    int server_result = -1, client_result = -1;
    stack_probe server{[&] {
        pair.server.setup_tls(p.contexts.server.get(), pair.server_so, nullptr);
        server_result = pair.server.server_handshake();
        if (server_result != 0)
            return pair.server.shutdown_socket();
        got_up = receive_exactly(pair.server, up.size());
        pair.server.send(down.data(), down.size());
    }};
    stack_probe client{[&] {
        pair.client.setup_tls(client_ctx.get(), pair.client_so, "127.0.0.1");
        client_result = pair.client.client_handshake();
        if (client_result != 0)
            return pair.client.shutdown_socket();
        pair.client.send(up.data(), up.size());
        got_down = receive_exactly(pair.client, down.size());
    }};
    run_probes(server, client);
    ASSERT_EQ(server_result, 0);
    ASSERT_EQ(client_result, 0);
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    printf("stack used, %s: server %zu, client %zu bytes of %zu usable (reserved %zu)\n",
           GetParam().name, server.used, client.used, server.usable, k_thread_stack_size);
    RecordProperty("server_stack_bytes", std::to_string(server.used));
    RecordProperty("client_stack_bytes", std::to_string(client.used));
    if (k_instrumented)
        return;
    EXPECT_LE(server.used * k_safety_factor, server.usable);
    EXPECT_LE(client.used * k_safety_factor, client.usable);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ThreadStack,
    testing::Values(stack_case{"Rsa2048Tls12", key_type::rsa_2048, TLS1_2_VERSION},
                    stack_case{"Rsa2048Tls13", key_type::rsa_2048, TLS1_3_VERSION},
                    stack_case{"EcdsaTls12", key_type::ecdsa_p256, TLS1_2_VERSION},
                    stack_case{"EcdsaTls13", key_type::ecdsa_p256, TLS1_3_VERSION}),
    [](const testing::TestParamInfo<stack_case> &info) { return info.param.name; });

} // namespace
