#include "base/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <memory>

#include "base/text.h"

namespace {

std::string hexOf(const unsigned char* bytes, std::size_t len) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), len));
}

// The algorithms are fetched once: OpenSSL's one-shot calls (HMAC(),
// EVP_sha256() in EVP_Digest) look them up in the provider's store on every
// call, under its lock, which costs more than the MAC of a small body. Should
// a fetch fail, the one-shot calls stand in: slower, the same digests.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC-SHA-256 context without a key, copied for each MAC: the copy keeps
// the fetched MAC and digest, so no call fetches them again. Only read once
// made, so threads may copy it at once. Null when OpenSSL could not make it.
const EVP_MAC_CTX* hmacTemplate() {
  static EVP_MAC_CTX* const ctx = []() -> EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    MacCtx made(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!made || !EVP_MAC_CTX_set_params(made.get(), params)) return nullptr;
    return made.release();
  }();
  return ctx;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, sha256(), nullptr);
  return hexOf(md, len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  const EVP_MAC_CTX* const shared = hmacTemplate();
  MacCtx ctx(shared ? EVP_MAC_CTX_dup(shared) : nullptr);
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || !EVP_MAC_init(ctx.get(), k, key.size(), nullptr) ||
      !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(ctx.get(), mac, &len, sizeof mac)) {
    // The one-shot call, which fetches the algorithm itself: slower, same MAC.
    unsigned int oneShotLen = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &oneShotLen);
    len = oneShotLen;
  }
  return hexOf(mac, len);
}
