/* MD5 (RFC 1321) and HMAC-MD5 (RFC 2104). Every word, sum and rotation is a
 * uint32_t, so the results are the same on 32-bit and 64-bit hosts. */
#include "md5_digest.h"

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

/* One 0x80 byte, then zeros: the padding that starts every message tail. */
static const unsigned char aucPADDING[64] = {0x80};

/* memset followed by a compiler barrier, so that clearing a context or a key
 * pad that is never read again is not optimised away. */
static void wipe(void* p, size_t n) {
  memset(p, 0, n);
  /* The asm emits no instruction, but it takes p as an input and declares memory clobbered, so the
     compiler must assume the zeroed bytes are read and cannot drop the memset as a dead store. */
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
/* On little-endian hosts the RFC's byte order is the memory order. */
static void decode_block(uint32_t x[16], const unsigned char* p) { memcpy(x, p, 64); }
#else
/* Used when the byte order is big-endian or unknown: each group of 4 bytes is assembled least
   significant first. A block starting 01 00 00 00 thus gives x[0] == 1 here, as the memcpy path
   gives on little-endian hosts. */
static void decode_block(uint32_t x[16], const unsigned char* p) {
  EncryptionUtl_MD5_Decode(x, p, 64);
}
#endif

/* Every shift amount used below lies between 4 and 23, so neither (v) << (s) nor (v) >> (32 - (s))
   shifts a uint32_t by 32 or more. */
#define MD5_ROTL(v, s) (((v) << (s)) | ((v) >> (32 - (s))))

/* The round functions in forms with one operation fewer than RFC 1321's, or
 * (G) with a term that does not wait for b, the value computed last. The
 * two G terms have no bit in common, so adding them equals OR-ing them. */
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
/* Equal to the RFC's I, c XOR (b OR NOT d), written without reordering. */
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

/* Each step computes a = b + ((a + x + k + round function) rotated left by s), all modulo 2^32. F
   takes c's bit where b's bit is 1 (d ^ (c ^ d) = c) and d's bit where it is 0. */
#define MD5_STEP_F(a, b, c, d, x, s, k) \
  do {                                  \
    (a) += (x) + (uint32_t)(k);         \
    (a) += MD5_F((b), (c), (d));        \
    (a) = MD5_ROTL((a), (s)) + (b);     \
  } while (0)
/* G is (b & d) + (c & ~d). The c & ~d term joins x and k in the first addition, and b & d is added
   afterwards. For b = c = d = all ones, the terms are all ones and 0: the sum equals their OR. */
#define MD5_STEP_G(a, b, c, d, x, s, k)        \
  do {                                         \
    (a) += (x) + (uint32_t)(k) + ((c) & ~(d)); \
    (a) += (b) & (d);                          \
    (a) = MD5_ROTL((a), (s)) + (b);            \
  } while (0)
/* Same shape as the F step, with the three-way XOR. */
#define MD5_STEP_H(a, b, c, d, x, s, k) \
  do {                                  \
    (a) += (x) + (uint32_t)(k);         \
    (a) += MD5_H((b), (c), (d));        \
    (a) = MD5_ROTL((a), (s)) + (b);     \
  } while (0)
#define MD5_STEP_I(a, b, c, d, x, s, k) \
  do {                                  \
    (a) += (x) + (uint32_t)(k);         \
    (a) += MD5_I((b), (c), (d));        \
    (a) = MD5_ROTL((a), (s)) + (b);     \
  } while (0)

/* Folds `blocks` consecutive 64-byte blocks into the state, keeping the state
 * in registers between blocks. The decoded words live in `x`, which the
 * caller clears afterwards. */
static void transform_blocks(uint32_t state[4], const unsigned char* p, size_t blocks,
                             uint32_t x[16]) {
  /* The arguments rotate as (a,b,c,d), (d,a,b,c), (c,d,a,b), (b,c,d,a), so each step updates the
     word the RFC updates next without moving values between variables. */
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    /* The block's input chaining value, added back after the 64 steps as RFC 1321 requires. */
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    decode_block(x, p);

    MD5_STEP_F(a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP_F(d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP_F(c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP_F(b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP_F(a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP_F(d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP_F(c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP_F(b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP_F(a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP_F(d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP_F(c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP_F(b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP_F(a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP_F(d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP_F(c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP_F(b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP_H(a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP_H(d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP_H(c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP_H(b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP_H(a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP_H(d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP_H(c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP_H(b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP_H(a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP_H(d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP_H(c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP_H(b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP_H(a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP_H(d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP_H(c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP_H(b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP_I(a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP_I(d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP_I(c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP_I(b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP_I(a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP_I(d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP_I(c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP_I(b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP_I(a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP_I(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP_I(c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP_I(b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP_I(a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP_I(d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP_I(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP_I(b, c, d, a, x[9], 21, 0xeb86d391);

    /* Sums wrap modulo 2^32. The new values become the starting point of the next block. */
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  /* The state is written back once, after the last block. */
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

/* Transforms whole blocks straight from the caller's memory and clears the
 * decoded words once at the end: each block's words overwrite the previous
 * block's, so only the last ones would otherwise remain. */
static void transform_and_wipe(uint32_t state[4], const unsigned char* p, size_t blocks) {
  /* The decoded words stay on this frame, so they can be cleared after the final block. */
  uint32_t x[16];
  transform_blocks(state, p, blocks, x);
  wipe(x, sizeof x);
}

/* Changes only `state`: no count or buffer is involved, so padding and length encoding are the
   caller's work. */
void EncryptionUtl_MD5_Transform(uint32_t state[4], const unsigned char block[64]) {
  transform_and_wipe(state, block, 1);
}

void EncryptionUtl_MD5_Encode(unsigned char* output, const uint32_t* input, uint32_t length) {
  /* j counts bytes and i counts words. For the word 0x67452301 the bytes written are 01 23 45 67. */
  for (uint32_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[j] = (unsigned char)(input[i] & 0xff);
    output[j + 1] = (unsigned char)((input[i] >> 8) & 0xff);
    output[j + 2] = (unsigned char)((input[i] >> 16) & 0xff);
    output[j + 3] = (unsigned char)((input[i] >> 24) & 0xff);
  }
}

/* The inverse of Encode: the bytes 01 23 45 67 become the word 0x67452301. */
void EncryptionUtl_MD5_Decode(uint32_t* output, const unsigned char* input, uint32_t length) {
  for (uint32_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[i] = (uint32_t)input[j] | ((uint32_t)input[j + 1] << 8) |
                ((uint32_t)input[j + 2] << 16) | ((uint32_t)input[j + 3] << 24);
  }
}

/* A zero count also means an empty buffer, because Update derives the buffered byte count from
   count[0]. */
void EncryptionUtl_MD5_Init(EncryptionUtl_MD5_CTX* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void EncryptionUtl_MD5_Update(EncryptionUtl_MD5_CTX* context, const unsigned char* input,
                              uint32_t length) {
  /* count[0] counts bits, so >> 3 gives bytes and & 0x3f reduces them modulo 64. After 70 bytes,
     count[0] is 560 and index is 6. */
  uint32_t index = (context->count[0] >> 3) & 0x3f;
  const uint32_t bits = length << 3;
  context->count[0] += bits;
  if (context->count[0] < bits) ++context->count[1];
  context->count[1] += length >> 29;

  /* The free room in the buffer, from 1 to 64. */
  const uint32_t part = 64 - index;
  uint32_t done = 0;
  /* Completes and hashes the buffered block, then hashes the remaining whole blocks straight from
     input without copying. With index 6 and length 200: part 58, whole (200-58)/64 = 2, done 186,
     and 14 bytes are kept at buffer offset 0. */
  if (length >= part) {
    memcpy(&context->buffer[index], input, part);
    transform_and_wipe(context->state, context->buffer, 1);
    const uint32_t whole = (length - part) / 64;
    if (whole > 0) transform_and_wipe(context->state, input + part, whole);
    done = part + whole * 64;
    index = 0;
  }
  /* Fewer than 64 - index bytes remain here, so the copy stays inside buffer. When length < part,
     everything is appended at index and nothing is hashed. */
  if (length > done) memcpy(&context->buffer[index], input + done, length - done);
}

void EncryptionUtl_MD5_Final(unsigned char digest[16], EncryptionUtl_MD5_CTX* context) {
  /* The length is captured before padding, because the padding Update calls advance count. */
  unsigned char bits[8];
  EncryptionUtl_MD5_Encode(bits, context->count, 8);
  const uint32_t index = (context->count[0] >> 3) & 0x3f;
  /* Brings the buffered bytes to 56 modulo 64, so the 8 length bytes end a block. There is always
     at least the 0x80 byte: index 55 pads 1, index 56 pads 64, index 0 pads 56. */
  const uint32_t pad = index < 56 ? 56 - index : 120 - index;
  EncryptionUtl_MD5_Update(context, aucPADDING, pad);
  /* This Update ends exactly on a block boundary, so the last block has been folded in and state
     holds the digest. */
  EncryptionUtl_MD5_Update(context, bits, 8);
  EncryptionUtl_MD5_Encode(digest, context->state, 16);
  /* Clears state, count and buffer together; the context needs Init before reuse. */
  wipe(context, sizeof *context);
}

/* Strings may be longer than one Update call can take. */
static void update_string(EncryptionUtl_MD5_CTX* context, const char* s) {
  /* A size_t length may exceed uint32_t, so the string is fed in chunks of at most 2^30 bytes,
     each of which fits Update's length parameter. */
  size_t n = strlen(s);
  const unsigned char* p = (const unsigned char*)s;
  while (n > 0) {
    const uint32_t chunk = n > 0x40000000u ? 0x40000000u : (uint32_t)n;
    EncryptionUtl_MD5_Update(context, p, chunk);
    p += chunk;
    n -= chunk;
  }
}

/* Two digits per byte, high nibble first: 0x0a becomes "0a". */
static void to_hex(char out[33], const unsigned char digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

/* The caller's buffer needs 17 bytes: Final writes 16, then byte 16 is set to zero. */
void EncryptionUtl_MD5_16(unsigned char* output, const char* string) {
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  update_string(&context, string);
  EncryptionUtl_MD5_Final(output, &context);
  output[16] = 0;
}

void EncryptionUtl_MD5_32(char* output, const char* string) {
  unsigned char digest[16];
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  update_string(&context, string);
  EncryptionUtl_MD5_Final(digest, &context);
  to_hex(output, digest);
}

/* Each argument is read as const char* until the first null pointer. All strings go into one
   context in order, so the result equals MD5_32 of their concatenation. */
void EncryptionUtl_MD5(char* output, ...) {
  unsigned char digest[16];
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  va_list strings;
  va_start(strings, output);
  for (const char* s = va_arg(strings, const char*); s != NULL; s = va_arg(strings, const char*))
    update_string(&context, s);
  va_end(strings);
  EncryptionUtl_MD5_Final(digest, &context);
  to_hex(output, digest);
}

/* Inputs of an int length, fed to Update in one call (an int fits uint32_t). */
static void md5_of(unsigned char digest[16], const unsigned char* head, uint32_t head_length,
                   const unsigned char* tail, uint32_t tail_length) {
  EncryptionUtl_MD5_CTX context;
  EncryptionUtl_MD5_Init(&context);
  EncryptionUtl_MD5_Update(&context, head, head_length);
  EncryptionUtl_MD5_Update(&context, tail, tail_length);
  EncryptionUtl_MD5_Final(digest, &context);
}

/* Computes MD5((K ^ opad) || MD5((K ^ ipad) || text)), with K padded with zeros to 64 bytes. */
void EncryptionUtl_HMAC_MD5(const unsigned char* key, int key_length, const unsigned char* text,
                            int text_length, unsigned char digest[16]) {
  unsigned char key_digest[16];
  /* Keys of 65 bytes or more are replaced by their 16-byte digest. key then points at key_digest,
     which is cleared on return. */
  if (key_length > 64) {
    md5_of(key_digest, key, (uint32_t)key_length, NULL, 0);
    key = key_digest;
    key_length = 16;
  }
  /* 65 bytes as the construction was first written; only 64 are hashed. */
  unsigned char inner_pad[65] = {0};
  unsigned char outer_pad[65] = {0};
  /* The zero-initialised pads right-pad shorter keys with zeros. With key_length 0, the pads
     become 64 bytes of 0x36 and 0x5c. */
  if (key_length > 0) {
    memcpy(inner_pad, key, (size_t)key_length);
    memcpy(outer_pad, key, (size_t)key_length);
  }
  for (int i = 0; i < 64; ++i) {
    inner_pad[i] ^= 0x36;
    outer_pad[i] ^= 0x5c;
  }
  /* The inner digest lands in `digest` and then serves as the outer hash's tail. Update copies
     those 16 bytes into the buffer before Final overwrites `digest`. */
  md5_of(digest, inner_pad, 64, text, (uint32_t)text_length);
  md5_of(digest, outer_pad, 64, digest, 16);
  wipe(inner_pad, sizeof inner_pad);
  wipe(outer_pad, sizeof outer_pad);
  wipe(key_digest, sizeof key_digest);
}
