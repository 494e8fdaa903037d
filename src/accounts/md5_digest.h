/* MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104).
 *
 * Delivered as libmd5-digest.so.0 and as the relocatable object md5-digest.o;
 * both export exactly the functions below under these plain C names. The
 * header compiles as C (C99 or later) and as C++.
 *
 * No function allocates memory or keeps state between calls: any number of
 * threads may call them at once on separate contexts and buffers. Every
 * output buffer is owned by the caller. Null pointers, and negative lengths
 * passed to EncryptionUtl_HMAC_MD5, are outside the interface.
 */
#ifndef KDL_ACCOUNTS_MD5_DIGEST_H_
#define KDL_ACCOUNTS_MD5_DIGEST_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The running digest, allocated by the caller (usually on its stack). */
typedef struct EncryptionUtl_MD5_CTX {
  uint32_t state[4];        /* chaining value, RFC 1321 order */
  uint32_t count[2];        /* message length in bits mod 2^64, low word first */
  unsigned char buffer[64]; /* bytes not yet processed (fewer than 64) */
} EncryptionUtl_MD5_CTX;

/* Starts a digest: count zero, state the RFC 1321 initial values. */
void EncryptionUtl_MD5_Init(EncryptionUtl_MD5_CTX* context);

/* Adds `length` bytes of `input`; any split of a message over several calls
 * gives the same digest as one call. */
void EncryptionUtl_MD5_Update(EncryptionUtl_MD5_CTX* context, const unsigned char* input,
                              uint32_t length);

/* Pads the message, writes the 16-byte digest into `digest`, then fills the
 * whole context with zero bytes (Init is needed before it is used again). */
void EncryptionUtl_MD5_Final(unsigned char digest[16], EncryptionUtl_MD5_CTX* context);

/* The RFC 1321 compression function: folds one 64-byte block into `state`.
 * The block's decoded words are overwritten with zeros before it returns. */
void EncryptionUtl_MD5_Transform(uint32_t state[4], const unsigned char block[64]);

/* Writes each of length/4 words as 4 bytes, least significant first.
 * `length` is a byte count and a multiple of 4. */
void EncryptionUtl_MD5_Encode(unsigned char* output, const uint32_t* input, uint32_t length);

/* Reads each group of 4 bytes, least significant first, into one word.
 * `length` is a byte count and a multiple of 4. */
void EncryptionUtl_MD5_Decode(uint32_t* output, const unsigned char* input, uint32_t length);

/* Raw digest of the bytes of `string` before its terminator: writes exactly
 * 17 bytes, the 16 digest bytes and a zero byte. The digest itself may hold
 * zero bytes, so `output` is not a string. */
void EncryptionUtl_MD5_16(unsigned char* output, const char* string);

/* Digest of `string` as 32 lower-case hexadecimal characters and a
 * terminator: writes exactly 33 bytes. */
void EncryptionUtl_MD5_32(char* output, const char* string);

/* Digest of the concatenation of the strings that follow `output`, up to the
 * first null pointer (which must be given; with no string before it, the
 * digest of the empty message), as 32 lower-case hexadecimal characters and a
 * terminator: writes exactly 33 bytes.
 * Example: EncryptionUtl_MD5(out, user, ":realm:", password, (char*)NULL). */
void EncryptionUtl_MD5(char* output, ...);

/* HMAC-MD5 of `text` under `key` (RFC 2104, block size 64): writes 16 raw
 * bytes into `digest`. Keys longer than 64 bytes are replaced by their MD5
 * digest first. */
void EncryptionUtl_HMAC_MD5(const unsigned char* key, int key_length, const unsigned char* text,
                            int text_length, unsigned char digest[16]);

#ifdef __cplusplus
}
#endif

#endif /* KDL_ACCOUNTS_MD5_DIGEST_H_ */
