/*
 * Hex text shared by random_hex and sha256_hex, with getrandom and OpenSSL underneath, plus a
 * comparison that takes equal time wherever texts of equal length differ.
 */
#include "secret_text.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/random.h>

namespace {

std::string to_hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: the byte 0x3c gives "3c".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

}  // namespace

bool random_hex(size_t bytes, std::string* out, std::string* err) {
  unsigned char buf[64];
  // The request is capped by the fixed 64-byte buffer; asking for more fails without reading.
  if (bytes > sizeof buf) {
    *err = "random_hex: at most 64 bytes";
    return false;
  }
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, so the loop continues from `got`.
    ssize_t n = getrandom(buf + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = std::string("getrandom: ") + strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  *out = to_hex(buf, bytes);
  return true;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // For SHA-256 `size` is 32, giving 64 hex digits.
  return to_hex(digest, size);
}

bool same_secret(const std::string& a, const std::string& b) {
  // Texts of different lengths return false at once; only the content comparison takes equal time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
