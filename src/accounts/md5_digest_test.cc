// The digest library against the published RFC 1321 and RFC 2104/2202 test
// values, and against OpenSSL's MD5 and HMAC as an independent oracle.

#include "md5_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

// These functions live in a file compiled as C, so they are declared with C linkage for the linker
// to match their plain names.
extern "C" int md5_c_api_context_size(void);
extern "C" void md5_c_api_digest_of_parts(char output[33], const char* a, const char* b);

namespace {

using Bytes = std::vector<unsigned char>;

// Lower-case digits, as the library's to_hex uses, so library and OpenSSL results compare as
// strings.
std::string hex(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The length OpenSSL reports, 16 for MD5, decides how many bytes are turned into hex.
std::string openssl_md5(const Bytes& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out, &n, EVP_md5(), nullptr), 1);
  return hex(out, n);
}

// HMAC returns the output pointer, or null on failure.
std::string openssl_hmac(const Bytes& key, const Bytes& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_NE(
      HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), text.data(), text.size(), out, &n),
      nullptr);
  return hex(out, n);
}

// Digest of `message` fed to Update in pieces of the given sizes (the last
// piece takes whatever is left).
std::string md5_in_pieces(const Bytes& message, const std::vector<size_t>& pieces) {
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  size_t at = 0;
  for (size_t piece : pieces) {
    // Sizes are clamped to what remains, so piece lists may sum past the message end. A 10-byte
    // message with pieces {4, 20} gives Updates of 4 bytes, 6 bytes, then 0 bytes.
    piece = std::min(piece, message.size() - at);
    EncryptionUtl_MD5_Update(&context, message.data() + at, static_cast<uint32_t>(piece));
    at += piece;
  }
  EncryptionUtl_MD5_Update(&context, message.data() + at,
                           static_cast<uint32_t>(message.size() - at));
  unsigned char digest[16];
  EncryptionUtl_MD5_Final(digest, &context);
  return hex(digest, 16);
}

std::string hmac(const Bytes& key, const Bytes& text) {
  unsigned char digest[16];
  EncryptionUtl_HMAC_MD5(key.data(), static_cast<int>(key.size()), text.data(),
                         static_cast<int>(text.size()), digest);
  return hex(digest, 16);
}

struct Rfc1321Case {
  const char* message;
  const char* digest;
};

// The 62-byte and 80-byte messages are longer than 55 bytes, so their padding needs a second
// block.
const Rfc1321Case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Digest, Rfc1321SuiteThroughEveryEntryPoint) {
  for (const auto& c : kRfc1321Suite) {
    SCOPED_TRACE(c.message);
    char text[33];
    EncryptionUtl_MD5_32(text, c.message);
    EXPECT_STREQ(text, c.digest);

    // 17 bytes, since MD5_16 also writes a zero at index 16.
    unsigned char raw[17];
    EncryptionUtl_MD5_16(raw, c.message);
    EXPECT_EQ(hex(raw, 16), c.digest);
    EXPECT_EQ(raw[16], 0);

    EXPECT_EQ(md5_in_pieces(bytes(c.message), {}), c.digest);

    // The same message split into three strings of the variadic form.
    const std::string m = c.message;
    // Thirds by integer division. "abc" splits as "a", "b", "c"; "a" splits as "", "", "a"; the
    // empty message gives three empty strings.
    const std::string a = m.substr(0, m.size() / 3), b = m.substr(m.size() / 3, m.size() / 3),
                      rest = m.substr(2 * (m.size() / 3));
    EncryptionUtl_MD5(text, a.c_str(), b.c_str(), rest.c_str(), static_cast<char*>(nullptr));
    EXPECT_STREQ(text, c.digest);
  }
}

TEST(Md5Digest, VariadicFormConcatenatesUpToTheNullPointer) {
  char joined[33], whole[33], none[33];
  EncryptionUtl_MD5(joined, "a", "b", "c", static_cast<char*>(nullptr));
  EncryptionUtl_MD5_32(whole, "abc");
  EXPECT_STREQ(joined, whole);
  // With no string before the null pointer, the result must be the empty-message digest.
  EncryptionUtl_MD5(none, static_cast<char*>(nullptr));
  EXPECT_STREQ(none, "d41d8cd98f00b204e9800998ecf8427e");
  // Strings after the first null pointer are not part of the message.
  EncryptionUtl_MD5(joined, "abc", static_cast<char*>(nullptr), "ignored");
  EXPECT_STREQ(joined, whole);
}

TEST(Md5Digest, OutputsAreExactly17And33Bytes) {
  // Guard bytes past the documented sizes reveal any write beyond 17 or 33 bytes.
  unsigned char raw[24];
  memset(raw, 0xa5, sizeof raw);
  EncryptionUtl_MD5_16(raw, "message digest");
  EXPECT_EQ(raw[16], 0);
  for (size_t i = 17; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xa5) << i;

  char text[40];
  memset(text, 'X', sizeof text);
  EncryptionUtl_MD5_32(text, "message digest");
  EXPECT_EQ(text[32], '\0');
  for (size_t i = 33; i < sizeof text; ++i) EXPECT_EQ(text[i], 'X') << i;
}

TEST(Md5Digest, RawDigestMayHoldZeroBytes) {
  // Find a message whose digest has a zero byte before its end: the raw form
  // must carry all 16 bytes regardless.
  for (int i = 0; i < 100000; ++i) {
    const std::string message = std::to_string(i);
    const std::string expected = openssl_md5(bytes(message));
    bool inner_zero = false;
    for (size_t k = 0; k < 30; k += 2) inner_zero |= expected.compare(k, 2, "00") == 0;
    if (!inner_zero) continue;
    unsigned char raw[17];
    EncryptionUtl_MD5_16(raw, message.c_str());
    EXPECT_EQ(hex(raw, 16), expected) << message;
    return;
  }
  FAIL() << "no digest with a zero byte found";
}

TEST(Md5Digest, BoundaryLengthsAndEverySplitMatchOpenSsl) {
  // 55 pads with a single byte inside one block, 56 needs a second padding block, and 64, 120 and
  // 128 sit on block edges.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    SCOPED_TRACE(length);
    Bytes message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::string expected = openssl_md5(message);
    EXPECT_EQ(md5_in_pieces(message, {}), expected);
    // Every split point, including 0 and length, so Update also sees empty inputs and inputs that
    // exactly fill the buffer.
    for (size_t split = 0; split <= length; ++split)
      ASSERT_EQ(md5_in_pieces(message, {split}), expected) << "split at " << split;
    // One-byte pieces reach Final only through the buffer-append path, apart from each 64th byte,
    // which completes a block.
    EXPECT_EQ(md5_in_pieces(message, std::vector<size_t>(length, 1)), expected);
  }
}

TEST(Md5Digest, RandomMessagesInRandomPiecesMatchOpenSsl) {
  // A fixed seed keeps every round reproducible.
  std::mt19937 random(20240501);
  for (int round = 0; round < 300; ++round) {
    // Messages of 0..8999 bytes in pieces of 0..199 bytes. The last piece may overshoot the
    // message end; md5_in_pieces clamps it.
    Bytes message(random() % 9000);
    for (auto& b : message) b = static_cast<unsigned char>(random());
    std::vector<size_t> pieces;
    for (size_t total = 0; total < message.size();) {
      pieces.push_back(random() % 200);
      total += pieces.back();
    }
    ASSERT_EQ(md5_in_pieces(message, pieces), openssl_md5(message)) << "round " << round;
  }
}

TEST(Md5Digest, ContextHoldsOnlyZeroBytesAfterFinal) {
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  // 48 bytes, fewer than 64, so every byte is still in the buffer when Final runs.
  const Bytes message = bytes("some secret text that leaves bytes in the buffer");
  EncryptionUtl_MD5_Update(&context, message.data(), static_cast<uint32_t>(message.size()));
  unsigned char digest[16];
  EncryptionUtl_MD5_Final(digest, &context);
  // Inspects the struct byte by byte, so state, count and buffer are all covered.
  const auto* raw = reinterpret_cast<const unsigned char*>(&context);
  for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
  EXPECT_EQ(hex(digest, 16), openssl_md5(message));
}

TEST(Md5Digest, BitCountCarriesIntoTheHighWord) {
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  // 0xfffffe00 plus 64 bytes (512 bits) is exactly 2^32 bits, so the low word wraps to 0 and
  // carries 1.
  context.count[0] = 0xfffffe00u;  // 64 bytes short of 2^32 bits
  const Bytes block(64, 'x');
  EncryptionUtl_MD5_Update(&context, block.data(), 64);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5Digest, OneUpdateOfMoreThan2To29BytesMatchesOpenSsl) {
  // 2^29 + 3 bytes are 2^32 + 24 bits: the length's top bits go to the high
  // word. Zero pages of an anonymous mapping cost no memory.
  const size_t length = (size_t{1} << 29) + 3;
  // Read-only, so the pages are never written and stay zero.
  void* mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto* zeros = static_cast<const unsigned char*>(mapping);
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  // length << 3 is 2^32 + 24, truncated to 24, while length >> 29 adds 1 to the high word.
  EncryptionUtl_MD5_Update(&context, zeros, static_cast<uint32_t>(length));
  EXPECT_EQ(context.count[0], 24u);
  EXPECT_EQ(context.count[1], 1u);
  unsigned char digest[16];
  EncryptionUtl_MD5_Final(digest, &context);
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(zeros, length, expected, &n, EVP_md5(), nullptr), 1);
  EXPECT_EQ(hex(digest, 16), hex(expected, n));
  // Unmapped only after both digests have been computed from the mapping.
  munmap(mapping, length);
}

TEST(Md5Digest, EncodeAndDecodeAreLittleEndian) {
  // The first word is the RFC's initial state[0]; its bytes come out least significant first.
  const uint32_t words[2] = {0x67452301u, 0x0a0b0c0du};
  unsigned char encoded[8];
  EncryptionUtl_MD5_Encode(encoded, words, 8);
  EXPECT_EQ(hex(encoded, 8), "012345670d0c0b0a");
  uint32_t decoded[2];
  EncryptionUtl_MD5_Decode(decoded, encoded, 8);
  EXPECT_EQ(decoded[0], words[0]);
  EXPECT_EQ(decoded[1], words[1]);
}

TEST(Md5Digest, TransformOfThePaddedEmptyMessageGivesItsDigest) {
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  // For the empty message, the padded block is 0x80 followed by zeros, with a length field of zero
  // bits. One Transform of it from the initial state therefore yields the empty-message digest.
  unsigned char block[64] = {0x80};
  EncryptionUtl_MD5_Transform(context.state, block);
  unsigned char digest[16];
  EncryptionUtl_MD5_Encode(digest, context.state, 16);
  EXPECT_EQ(hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HmacMd5, Rfc2104AndRfc2202Vectors) {
  struct Case {
    Bytes key;
    Bytes text;
    const char* mac;
  };
  Bytes key25;
  // The bytes 1 through 25.
  for (unsigned char b = 1; b <= 25; ++b) key25.push_back(b);
  // The last two cases use 80-byte keys, longer than the 64-byte block, so the library hashes them
  // first.
  const Case cases[] = {
      {Bytes(16, 0x0b), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key25, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
      {Bytes(16, 0x0c), bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {Bytes(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(80, 0xaa),
       bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(hmac(c.key, c.text), c.mac);
  }
}

// 65 is the smallest key length that gets hashed, and 64 the largest used as it is.
TEST(HmacMd5, KeysAroundTheBlockSize) {
  const Bytes text = bytes("streaming");
  Bytes key65(65);
  for (size_t i = 0; i < key65.size(); ++i) key65[i] = static_cast<unsigned char>(i + 1);
  // A 65-byte key is replaced by its digest.
  unsigned char key_digest[16];
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  EncryptionUtl_MD5_Update(&context, key65.data(), 65);
  EncryptionUtl_MD5_Final(key_digest, &context);
  // The 65-byte key and its own digest used as a key must give the same MAC.
  EXPECT_EQ(hmac(key65, text), hmac(Bytes(key_digest, key_digest + 16), text));
  EXPECT_EQ(hmac(key65, text), openssl_hmac(key65, text));
  // A 64-byte key is used as it is.
  const Bytes key64(key65.begin(), key65.end() - 1);
  EXPECT_EQ(hmac(key64, text), openssl_hmac(key64, text));
  // Different MACs show the 64-byte key was not replaced by a digest.
  EXPECT_NE(hmac(key64, text), hmac(key65, text));
}

TEST(HmacMd5, RandomKeysAndTextsMatchOpenSsl) {
  std::mt19937 random(77);
  for (int round = 0; round < 300; ++round) {
    // Key lengths 0..139 cover empty keys, keys shorter than the block, keys of exactly 64 bytes
    // and longer keys; texts run from 0 to 299 bytes.
    Bytes key(random() % 140), text(random() % 300);
    for (auto& b : key) b = static_cast<unsigned char>(random());
    for (auto& b : text) b = static_cast<unsigned char>(random());
    ASSERT_EQ(hmac(key, text), openssl_hmac(key, text)) << "round " << round;
  }
}

TEST(Md5Digest, HeaderServesCCallers) {
  EXPECT_EQ(md5_c_api_context_size(), static_cast<int>(sizeof(EncryptionUtl_MD5_CTX)));
  // 4 + 2 words of 4 bytes plus the 64-byte buffer: 24 + 64 = 88, with no padding between fields.
  EXPECT_EQ(sizeof(EncryptionUtl_MD5_CTX), 88u);
  char text[33];
  // The C wrapper joins "ab" and "c" into "abc", so the result must be the RFC suite's "abc"
  // digest.
  md5_c_api_digest_of_parts(text, "ab", "c");
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
