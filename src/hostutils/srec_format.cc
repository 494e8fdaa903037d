#include "srec_format.h"

#include <array>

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
  for (size_t i = 0; i < len; ++i) {
    sum += data[i];
    p = put_byte(p, data[i]);
  }
  p = put_byte(p, ~sum & 0xFF);
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

}  // extern "C"
