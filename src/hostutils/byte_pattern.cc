#include "byte_pattern.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Portable vectors: the compiler turns them into SSE2 on x86-64 and NEON on
// ARM, and into plain loops where there is neither.
constexpr size_t kLanes = 16;
constexpr size_t kBlock = 4 * kLanes;
typedef unsigned char byte_vector __attribute__((vector_size(kLanes)));
typedef signed char mask_vector __attribute__((vector_size(kLanes)));

inline byte_vector load(const unsigned char* p) {
  byte_vector v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline byte_vector splat(unsigned char b) {
  byte_vector v;
  memset(&v, b, sizeof v);
  return v;
}

inline bool any(mask_vector m) {
  uint64_t halves[2];
  memcpy(halves, &m, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Counts the occurrences that start in [from, to), in order.
void compare_each(const unsigned char* data, size_t from, size_t to, const unsigned char* pattern,
                  size_t pat_len, struct byte_pattern_result* result) {
  for (size_t i = from; i < to; ++i) {
    if (data[i] == pattern[0] && memcmp(data + i, pattern, pat_len) == 0) {
      if (result->first < 0) result->first = static_cast<long long>(i);
      ++result->matches;
    }
  }
}

// "0x" with no hexadecimal digit after it reads as the number 0 followed
// by text; it is a prefix without its number.
bool hex_prefix_alone(const char* field, const char* end) {
  const char* digits = field + strspn(field, " \t\n\v\f\r");
  if (*digits == '+' || *digits == '-') ++digits;
  return end == digits + 1 && (end[0] == 'x' || end[0] == 'X');
}

}  // namespace

extern "C" {

int byte_pattern_parse(const char* text, unsigned char* value) {
  // Only the first characters count, so "0x41junk" is 0x41 and "655350" is
  // 65535 (and therefore refused).
  char field[BYTE_PATTERN_FIELD + 1];
  strncpy(field, text, BYTE_PATTERN_FIELD);
  field[BYTE_PATTERN_FIELD] = '\0';
  char* end = nullptr;
  errno = 0;
  long number = strtol(field, &end, 0);
  if (end == field || errno != 0 || number > 255 || hex_prefix_alone(field, end)) return -1;
  *value = static_cast<unsigned char>(((number % 256) + 256) % 256);
  return 0;
}

void byte_pattern_scan(const unsigned char* data, size_t size, const unsigned char* pattern,
                       size_t pat_len, struct byte_pattern_result* result) {
  result->matches = 0;
  result->first = -1;
  if (pat_len == 0 || pat_len > size) return;
  const size_t starts = size - pat_len + 1;  // offsets at which the pattern fits
  const byte_vector head = splat(pattern[0]);
  const byte_vector tail = splat(pattern[pat_len - 1]);
  // Blocks of kBlock offsets are first filtered on the pattern's first and
  // last byte together, which random data passes once in 65536 offsets; only
  // blocks with a candidate are compared byte by byte. The loads of a block
  // reach pat_len - 1 bytes past it, hence the bound.
  size_t at = 0;
  if (starts >= kBlock) {
    for (; at <= starts - kBlock; at += kBlock) {
      mask_vector hit = {};
      for (size_t v = 0; v < kBlock; v += kLanes)
        hit |= (load(data + at + v) == head) & (load(data + at + v + pat_len - 1) == tail);
      if (any(hit)) compare_each(data, at, at + kBlock, pattern, pat_len, result);
    }
  }
  compare_each(data, at, starts, pattern, pat_len, result);
}

}  // extern "C"
