// The hash service on OpenSSL libcrypto: one fetched EVP digest and its
// contexts, with the digest pointers, the context pointers and the digest
// buffers carved from a single allocation that is wiped before it is freed.
#include "crypt/crypt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/console.h"

const char *const K_CRYPT_ALG_ID[k_crypt_alg_count] = {
    "MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512",
};

namespace {

// The labels of the failing steps, as the reports name them.
constexpr const char *k_open_n = "BCryptOpenAlgorithmProvider(&h_prov, K_CRYPT_ALG_ID[alg_id], NULL, flags)";
constexpr const char *k_hash_length_n =
    "BCryptGetProperty(h_prov, BCRYPT_HASH_LENGTH, (uint8_t *)&txt_length, txt_length_size, &txt_length_size, 0)";
constexpr const char *k_alloc_n = "K_CRYPT::init(){ txt_hashes = malloc(all_length); }";
constexpr const char *k_create_n =
    "BCryptCreateHash(h_prov, &ctx[i], &obj[i * obj_length], obj_length, NULL, 0, flags)";
constexpr const char *k_hash_n = "BCryptHashData(ctx[index], data, (ULONG)length, 0)";
constexpr const char *k_finish_n = "BCryptFinishHash(ctx[i], txt_hashes[i], txt_length, 0)";

// A digest length that could not be read: the buffers are made this large.
constexpr uint32_t k_fallback_txt_length = 256;

// Takes the newest error off this thread's OpenSSL queue, empties the queue
// and reports it under context. OpenSSL 3 packs its codes into 32 bits. A
// failure that queued nothing is reported as OpenSSL's internal error.
uint32_t report_openssl(const char *context)
{
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        code = ERR_PACK(ERR_LIB_EVP, 0, ERR_R_INTERNAL_ERROR);
    const char *text = ERR_reason_error_string(code);
    return report_error_text(static_cast<uint32_t>(code), text ? text : "unknown error", context);
}

} // namespace

uint32_t K_CRYPT::init(uint32_t alg)
{
    release();
    if (alg >= k_crypt_alg_count)
        return report_error(EINVAL, k_open_n);
    alg_id = alg;
    count = 1;

    ERR_clear_error();
    h_prov = EVP_MD_fetch(nullptr, K_CRYPT_ALG_ID[alg_id], nullptr);
    if (!h_prov)
        return report_openssl(k_open_n);

    int size = EVP_MD_get_size(h_prov);
    if (size <= 0) {
        report_openssl(k_hash_length_n);
        size = k_fallback_txt_length;
    }
    txt_length = static_cast<uint32_t>(size);

    // count digest pointers, count context pointers, count digest buffers.
    all_length = count * (sizeof(uint8_t *) + sizeof(EVP_MD_CTX *) + txt_length);
    txt_hashes = static_cast<uint8_t **>(calloc(1, all_length));
    if (!txt_hashes) {
        uint32_t e = static_cast<uint32_t>(errno);
        all_length = 0;
        return report_error(e, k_alloc_n);
    }
    ctx = reinterpret_cast<EVP_MD_CTX **>(txt_hashes + count);
    uint8_t *digests = reinterpret_cast<uint8_t *>(ctx + count);

    for (uint64_t i = 0; i < count; i++) {
        ctx[i] = EVP_MD_CTX_new();
        if (!ctx[i] || !EVP_DigestInit_ex2(ctx[i], h_prov, nullptr)) {
            uint32_t e = report_openssl(k_create_n);
            release(); // frees the contexts made so far
            return e;
        }
        txt_hashes[i] = digests + i * txt_length;
    }
    cb_ready = true;
    return 0;
}

uint32_t K_CRYPT::hash(uint64_t index, const void *data, size_t length)
{
    if (!cb_ready || index >= count)
        return report_error(EINVAL, k_hash_n);
    ERR_clear_error();
    if (!EVP_DigestUpdate(ctx[index], data, length))
        return report_openssl(k_hash_n);
    return 0;
}

uint32_t K_CRYPT::finish()
{
    if (!cb_ready)
        return report_error(EINVAL, k_finish_n);
    uint32_t first = 0;
    for (uint64_t i = 0; i < count; i++) {
        ERR_clear_error();
        // The context starts over after its digest, as a reusable hash does.
        if (!EVP_DigestFinal_ex(ctx[i], txt_hashes[i], nullptr) ||
            !EVP_DigestInit_ex2(ctx[i], nullptr, nullptr)) {
            if (first == 0)
                first = report_openssl(k_finish_n);
            else
                ERR_clear_error();
        }
    }
    return first;
}

void K_CRYPT::release()
{
    cb_ready = false;
    if (ctx) {
        for (uint64_t i = 0; i < count; i++)
            EVP_MD_CTX_free(ctx[i]); // wipes the context's state
    }
    if (txt_hashes) {
        OPENSSL_cleanse(txt_hashes, all_length);
        free(txt_hashes);
    }
    EVP_MD_free(h_prov);
    all_length = 0;
    ctx = nullptr;
    h_prov = nullptr;
    alg_id = 0;
    txt_hashes = nullptr;
    txt_length = 0;
    count = 0;
}
