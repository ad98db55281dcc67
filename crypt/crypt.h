// K_CRYPT: the message digests of one session over OpenSSL's EVP interface,
// used by the WebSocket handshake (SHA-1 for an accept key, MD5 for a hixie-76
// challenge). The record owns its digest state; sessions share nothing.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// The digest names, indexed by alg_id. MD2 and MD4 are not in OpenSSL 3's
// default provider, so their init fails with its report.
constexpr uint32_t k_crypt_alg_count = 7;
extern const char *const K_CRYPT_ALG_ID[k_crypt_alg_count];
constexpr uint32_t k_crypt_md5 = 2;
constexpr uint32_t k_crypt_sha1 = 3;

struct K_CRYPT {
    uint64_t all_length = 0;         // size of the one allocation at txt_hashes
    EVP_MD_CTX **ctx = nullptr;      // count digest contexts; inside the allocation
    EVP_MD *h_prov = nullptr;        // the fetched digest, none when not open
    bool cb_ready = false;           // init completed; hashing may proceed
    uint32_t alg_id = 0;             // index into K_CRYPT_ALG_ID
    uint8_t **txt_hashes = nullptr;  // count digest pointers; start of the allocation
    uint32_t txt_length = 0;         // digest length in bytes
    uint64_t count = 0;              // number of contexts; init sets 1

    K_CRYPT() = default;
    ~K_CRYPT() { release(); }
    K_CRYPT(const K_CRYPT &) = delete;
    K_CRYPT &operator=(const K_CRYPT &) = delete;

    // Releases any earlier state, then fetches the digest alg_id and makes one
    // context. Returns 0 and sets cb_ready, or the code of the failed step
    // (reported): an OpenSSL error code, or an errno (EINVAL for an alg_id
    // outside the table, ENOMEM).
    uint32_t init(uint32_t alg_id);

    // Feeds length bytes to context index. Returns 0, or the failure code
    // (reported): OpenSSL's, or EINVAL when the record is not ready or index
    // is not below count.
    uint32_t hash(uint64_t index, const void *data, size_t length);

    // Finishes every context into its digest buffer (txt_hashes[i], txt_length
    // bytes) and starts each over, so the record may hash again. Returns 0, or
    // the first failure code (only that one is reported); EINVAL when not ready.
    uint32_t finish();

    // Frees the contexts and the digest, wipes and frees the allocation and
    // zeroes the record. Safe on a zero record and safe to repeat.
    void release();
};
