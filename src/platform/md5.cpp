/*
 * Computes an MD5 digest through OpenSSL's EVP interface and writes it as upper-case hex, giving
 * an empty text on any failure.
 */
#include "platform/md5.h"

#include <openssl/evp.h>

#include <memory>

namespace solvane::platform {

std::string Md5HexUpper(ByteView bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  // Empty input skips the update; the digest of no bytes is still produced.
  if (!bytes.empty() && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0x3A becomes "3A".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace solvane::platform
