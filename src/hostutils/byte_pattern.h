// Pattern bytes given as command-line numbers, and the search for every
// position of a byte sequence in a block of memory.
//
// Compiles as C and C++.
#ifndef KDL_HOSTUTILS_BYTE_PATTERN_H_
#define KDL_HOSTUTILS_BYTE_PATTERN_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Most pattern bytes one search takes.
enum { BYTE_PATTERN_MAX = 100 };

// Characters of one pattern argument that are read; the rest is ignored.
enum { BYTE_PATTERN_FIELD = 5 };

// Reads one pattern byte from the first BYTE_PATTERN_FIELD characters of
// `text`: a decimal number, hexadecimal after "0x" or "0X", or octal after a
// leading "0", with an optional sign; characters after the number are
// ignored. Negative values are taken modulo 256.
// Returns 0 and stores the byte in *value, or -1 (leaving *value alone) when
// the text starts with no number ("0x" without a digit included) or the
// number is above 255.
int byte_pattern_parse(const char* text, unsigned char* value);

struct byte_pattern_result {
  long long matches;  // positions at which the whole pattern occurs, overlaps included
  long long first;    // offset of the first of them, -1 when there is none
};

// Looks for `pattern` at every offset of `data` at which it fits whole.
// REQUIRES: pat_len >= 1. `data` may be null when `size` is 0.
void byte_pattern_scan(const unsigned char* data, size_t size, const unsigned char* pattern,
                       size_t pat_len, struct byte_pattern_result* result);

#ifdef __cplusplus
}
#endif

#endif  // KDL_HOSTUTILS_BYTE_PATTERN_H_
