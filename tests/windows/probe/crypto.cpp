// Digests and the linked OpenSSL: SHA-1 through BCrypt (what the bridge's
// digests use on Windows) checked against OpenSSL's, and the version and
// configuration folder of the statically linked OpenSSL.
#include "probe.h"

#include <bcrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

std::string sha1_hex(const void* data, std::size_t size) {
  unsigned char digest[20];
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
  if (status == 0) {
    status = BCryptHash(alg, nullptr, 0, static_cast<PUCHAR>(const_cast<void*>(data)),
                        static_cast<ULONG>(size), digest, sizeof digest);
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  if (status != 0) return "bcrypt error " + std::to_string(static_cast<unsigned long>(status));
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

namespace {

std::string openssl_sha1_hex(const char* text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(text, std::strlen(text), digest, &size, EVP_sha1(), nullptr)) return "failed";
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned i = 0; i < size; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

}  // namespace

// version [TEXT]: the OpenSSL that is linked in, whether a TLS context can be
// made, and the SHA-1 of TEXT ("abc" by default) by BCrypt and by OpenSSL.
int cmd_version(int argc, char** argv) {
  const char* text = argc > 0 ? argv[0] : "abc";
  report("openssl", OpenSSL_version(OPENSSL_VERSION));
  report("openssldir", OpenSSL_version(OPENSSL_DIR));
  report("modulesdir", OpenSSL_version(OPENSSL_MODULES_DIR));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  report("tls-context", ctx ? "ok" : "failed");
  SSL_CTX_free(ctx);
  std::string bcrypt = sha1_hex(text, std::strlen(text));
  std::string openssl = openssl_sha1_hex(text);
  report("sha1-bcrypt", bcrypt);
  report("sha1-openssl", openssl);
  return ctx && bcrypt == openssl ? 0 : 1;
}
