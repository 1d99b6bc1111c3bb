#include "base/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/text.h"

namespace {

std::string hexOf(const unsigned char* bytes, unsigned int len) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), len));
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexOf(md, len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return hexOf(mac, len);
}
