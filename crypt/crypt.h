// K_CRYPT: one message-digest context of a session, used by the WebSocket
// handshake. The record lives as long as its session task.
#pragma once
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// Algorithm identifier of SHA-1 (CALG_SHA1), the digest of an RFC 6455 accept key.
constexpr uint32_t k_alg_sha1 = 32772;

struct K_CRYPT {
    uint32_t alg_id = k_alg_sha1;
    EVP_MD_CTX *ctx = nullptr;
};
