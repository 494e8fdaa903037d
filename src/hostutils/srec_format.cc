#include "srec_format.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Two upper-case digits per byte value, built by the compiler so that no
// work runs before main.
constexpr std::array<char, 512> make_hex_pairs() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 512> pairs{};
  for (int i = 0; i < 256; ++i) {
    pairs[2 * i] = kDigits[i >> 4];
    pairs[2 * i + 1] = kDigits[i & 15];
  }
  return pairs;
}
constexpr std::array<char, 512> kHexPairs = make_hex_pairs();

inline char* put_byte(char* out, unsigned value) {
  out[0] = kHexPairs[2 * (value & 0xFF)];
  out[1] = kHexPairs[2 * (value & 0xFF) + 1];
  return out + 2;
}

#if defined(__SSE2__)
// Nibbles (0 to 15 in each byte) to upper-case hex digits.
inline __m128i hex_digits(__m128i nibbles) {
  const __m128i letters =
      _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// Writes 16 bytes as 32 hex digits and adds them to `*sum`: the data of a
// record is most of the output, and a table lookup per byte most of the time.
inline char* put_16_bytes(char* out, const unsigned char* data, unsigned* sum) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
  const __m128i low = _mm_and_si128(bytes, low_nibble);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), hex_digits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hex_digits(_mm_unpackhi_epi8(high, low)));
  const __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
  *sum += static_cast<unsigned>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  return out + 32;
}
#endif

int address_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

int srec_parse_address(const char* text, uint32_t* address) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  if (*text == '\0') return -1;
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    int digit = address_digit(*text);
    if (digit < 0) return -1;
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return -1;
  }
  *address = static_cast<uint32_t>(value);
  return 0;
}

size_t srec_write_s3(uint32_t address, const unsigned char* data, size_t len, char* out) {
  char* p = out;
  *p++ = 'S';
  *p++ = '3';
  unsigned count = static_cast<unsigned>(len) + 5;  // address, data and checksum bytes
  unsigned sum = count + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) +
                 (address & 0xFF);
  p = put_byte(p, count);
  p = put_byte(p, address >> 24);
  p = put_byte(p, address >> 16);
  p = put_byte(p, address >> 8);
  p = put_byte(p, address);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= len; i += 16) p = put_16_bytes(p, data + i, &sum);
#endif
  for (; i < len; ++i) {
    sum += data[i];
    p = put_byte(p, data[i]);
  }
  p = put_byte(p, ~sum & 0xFF);
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

}  // extern "C"
