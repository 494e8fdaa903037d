#include "mark_scanner.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KDL_MARK_AVX2 1
#endif

// The input is taken in 64-byte chunks. For each chunk one bit mask marks
// the bytes that can change the state (@, ", ' and backslash), so that the
// machine jumps from one such byte to the next instead of looking at every
// byte; program text has one every few dozen bytes.

namespace {

constexpr size_t kChunk = 64;
using stop_mask_fn = uint64_t (*)(const char*);

// Bit i is set when chunk[i] is @, ", ' or a backslash.
inline uint64_t stop_mask_baseline(const char* chunk) {
#if defined(__SSE2__)
  const __m128i at = _mm_set1_epi8('@');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i apostrophe = _mm_set1_epi8('\'');
  const __m128i backslash = _mm_set1_epi8('\\');
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16 * i));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, at), _mm_cmpeq_epi8(x, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, apostrophe), _mm_cmpeq_epi8(x, backslash)));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit))) << (16 * i);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (size_t i = 0; i < kChunk; ++i) {
    char c = chunk[i];
    if (c == '@' || c == '"' || c == '\'' || c == '\\') mask |= uint64_t{1} << i;
  }
  return mask;
#endif
}

#if KDL_MARK_AVX2
__attribute__((target("avx2"))) inline uint64_t stop_mask_avx2(const char* chunk) {
  const __m256i at = _mm256_set1_epi8('@');
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i apostrophe = _mm256_set1_epi8('\'');
  const __m256i backslash = _mm256_set1_epi8('\\');
  uint64_t mask = 0;
  for (int i = 0; i < 2; ++i) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32 * i));
    __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(x, at), _mm256_cmpeq_epi8(x, quote)),
        _mm256_or_si256(_mm256_cmpeq_epi8(x, apostrophe), _mm256_cmpeq_epi8(x, backslash)));
    mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hit))) << (32 * i);
  }
  return mask;
}
#endif

bool one_byte(mark_state s) { return (static_cast<int>(s) & kMarkOneByte) != 0; }

// Takes the byte after "@" (outside or inside a block) or after a backslash
// in a literal.
inline void decide(mark_state* s, char c, std::string* out) {
  switch (*s) {
    case mark_state::outside_at:
      if (c == '@') {
        *s = mark_state::block;
      } else if (c == '"') {
        *s = mark_state::string;
      } else if (c == '\'') {
        *s = mark_state::character;
      } else {
        out->push_back('@');
        out->push_back(c);
        *s = mark_state::outside;
      }
      break;
    case mark_state::string_escape:
      *s = mark_state::string;
      break;
    case mark_state::character_escape:
      *s = mark_state::character;
      break;
    case mark_state::block_at:
      if (c == '@') {
        out->push_back('\n');
        *s = mark_state::outside;
      } else if (c == '"') {
        *s = mark_state::block_quote;
      } else {
        out->push_back('@');
        out->push_back(c);
        *s = mark_state::block;
      }
      break;
    default:
      break;
  }
}

// Scans one chunk from state `s`; returns the state after it. The state is
// a local so that it stays in a register while output is appended.
// REQUIRES: `chunk` holds kChunk readable bytes, of which the first `len`
// (at least 1) are input.
template <stop_mask_fn stop_mask>
inline mark_state scan_chunk(mark_state s, const char* chunk, size_t len, std::string* out) {
  uint64_t stops = stop_mask(chunk) & (len == kChunk ? ~uint64_t{0} : (uint64_t{1} << len) - 1);
  // Inside a block, the text from `copy_from` on is still to be written.
  size_t copy_from = 0;
  if (one_byte(s)) {
    decide(&s, chunk[0], out);
    stops &= ~uint64_t{1};
    copy_from = 1;
  }
  while (stops != 0) {
    size_t i = static_cast<size_t>(__builtin_ctzll(stops));
    stops &= stops - 1;
    char c = chunk[i];
    switch (s) {
      case mark_state::outside:
        if (c == '\\') continue;
        s = c == '"'    ? mark_state::string
            : c == '\'' ? mark_state::character
                        : mark_state::outside_at;
        break;
      case mark_state::string:
        if (c != '"' && c != '\\') continue;
        s = c == '"' ? mark_state::outside : mark_state::string_escape;
        break;
      case mark_state::character:
        if (c != '\'' && c != '\\') continue;
        s = c == '\'' ? mark_state::outside : mark_state::character_escape;
        break;
      case mark_state::block:
        if (c != '@') continue;
        out->append(chunk + copy_from, i - copy_from);
        s = mark_state::block_at;
        break;
      case mark_state::block_quote:
        if (c != '"') continue;
        out->append(chunk + copy_from, i - copy_from);
        s = mark_state::block;
        copy_from = i + 1;
        continue;
      default:  // one-byte states never last past the byte after them
        continue;
    }
    if (!one_byte(s)) continue;
    // The deciding byte is taken now, whatever it is; at the end of the
    // chunk it is the first byte of the next.
    if (i + 1 == len) return s;
    stops &= ~(uint64_t{1} << (i + 1));
    decide(&s, chunk[i + 1], out);
    copy_from = i + 2;
  }
  if (s == mark_state::block || s == mark_state::block_quote)
    out->append(chunk + copy_from, len - copy_from);
  return s;
}

template <stop_mask_fn stop_mask>
inline mark_state scan(mark_state s, const char* data, size_t n, std::string* out) {
  size_t pos = 0;
  for (; n - pos >= kChunk; pos += kChunk) s = scan_chunk<stop_mask>(s, data + pos, kChunk, out);
  if (pos < n) {
    // The last piece is padded to a whole chunk; the padding is never
    // looked at as input.
    char padded[kChunk] = {};
    memcpy(padded, data + pos, n - pos);
    s = scan_chunk<stop_mask>(s, padded, n - pos, out);
  }
  return s;
}

mark_state scan_baseline(mark_state s, const char* data, size_t n, std::string* out) {
  return scan<stop_mask_baseline>(s, data, n, out);
}

#if KDL_MARK_AVX2
// Everything the scan calls is inlined here, so that no code built for
// AVX2 is shared with the baseline path (which must run on any x86-64).
__attribute__((target("avx2"), flatten)) mark_state scan_avx2(mark_state s, const char* data,
                                                              size_t n, std::string* out) {
  return scan<stop_mask_avx2>(s, data, n, out);
}
#endif

}  // namespace

void mark_scanner::feed(const char* data, size_t n, std::string* out) {
#if KDL_MARK_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && wide_vectors_) {
    state_ = scan_avx2(state_, data, n, out);
    return;
  }
#endif
  state_ = scan_baseline(state_, data, n, out);
}

const char* mark_scanner::finish(std::string* out) {
  switch (state_) {
    case mark_state::outside:
      return nullptr;
    case mark_state::outside_at:
      out->push_back('@');
      return nullptr;
    case mark_state::string:
    case mark_state::string_escape:
    case mark_state::character:
    case mark_state::character_escape:
      return "syntax error: unexpected EOF";
    case mark_state::block_at:
      // A lone "@" is written as it is elsewhere in a block, then the block
      // is still open.
      out->push_back('@');
      return "syntax error: unexpected EOF after @";
    case mark_state::block:
      return "syntax error: unexpected EOF after @";
    case mark_state::block_quote:
      return "syntax error: EOF inside @\"..\"";
  }
  return nullptr;
}
