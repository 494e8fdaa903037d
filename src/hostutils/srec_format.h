// Motorola S-record text as boot loaders and flash tools load it: a fixed
// header record, S3 data records with 32-bit addresses and a fixed
// termination record, every record ending in "\n" and every hexadecimal digit
// in upper case.
//
// Compiles as C and C++.
#ifndef KDL_HOSTUTILS_SREC_FORMAT_H_
#define KDL_HOSTUTILS_SREC_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The header record: no address, no data.
#define SREC_HEADER "S0030000FC\n"
// The termination record: execution starts at 0x200000, wherever the data lies.
#define SREC_TERMINATION "S70500200000DA\n"

enum {
  SREC_DATA_MAX = 32,  // data bytes in a full S3 record
  // Longest S3 record: "S3", count, address, data, checksum, "\n".
  SREC_S3_MAX = 2 + 2 + 8 + 2 * SREC_DATA_MAX + 2 + 1,
};

// Reads a start address: hexadecimal digits in either case, optionally after
// "0x" or "0X", at most 32 bits, nothing else.
// Returns 0 and stores it in *address, or -1 (leaving *address alone).
int srec_parse_address(const char* text, uint32_t* address);

// Writes one S3 record holding `len` bytes of `data` at `address` into `out`,
// which must have room for SREC_S3_MAX characters. The checksum is the ones'
// complement of the low byte of the sum of the count, address and data bytes.
// Returns the number of characters written (no NUL is added).
// REQUIRES: 1 <= len <= SREC_DATA_MAX.
size_t srec_write_s3(uint32_t address, const unsigned char* data, size_t len, char* out);

#ifdef __cplusplus
}
#endif

#endif  // KDL_HOSTUTILS_SREC_FORMAT_H_
