// Capture of one debugger-protocol packet as it arrives from the target, one
// byte at a time: "$", data bytes, "#", two hexadecimal checksum digits. The
// multiplexer decides from the capture's state where the bytes go.
//
// Compiles as C and C++.
#ifndef KDL_HOSTUTILS_GDB_PACKET_H_
#define KDL_HOSTUTILS_GDB_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes one capture holds, "$" included. A longer packet is given up.
enum { GDB_PACKET_MAX = 2048 };

// Where the capture stands; each "#" restarts the checksum digits.
enum gdb_packet_state {
  GDB_PACKET_DATA = 0,      // reading data bytes
  GDB_PACKET_HASH = 1,      // after "#": the first checksum digit is next
  GDB_PACKET_DIGIT = 2,     // after the first checksum digit
  GDB_PACKET_COMPLETE = 3,  // after the second checksum digit
};

struct gdb_packet {
  char buf[GDB_PACKET_MAX + 1];  // always NUL-terminated after `len` bytes
  size_t len;
  int state;         // a gdb_packet_state
  uint8_t sum;       // running sum of the data bytes, modulo 256
  uint8_t checksum;  // value of the checksum digits read so far
};

// Starts a capture holding just "$".
void gdb_packet_start(struct gdb_packet* p);

// Appends `b` and advances the state. Returns 0, or -1 without appending
// when the buffer already holds GDB_PACKET_MAX bytes.
// REQUIRES: p->state != GDB_PACKET_COMPLETE.
int gdb_packet_add(struct gdb_packet* p, unsigned char b);

// 1 when the buffer holds GDB_PACKET_MAX bytes, else 0.
int gdb_packet_full(const struct gdb_packet* p);

// 1 when both checksum digits have been read, else 0.
int gdb_packet_complete(const struct gdb_packet* p);

// 1 when the checksum read equals the sum of the data bytes, else 0.
// Meaningful once gdb_packet_complete() is 1.
int gdb_packet_checksum_ok(const struct gdb_packet* p);

// Value of a checksum digit: 0-9 for "0"-"9", 10-15 for "a"-"f" and "A"-"F",
// 0 for any other byte (a target that sends a bad digit still gets its
// packet judged, most likely as a checksum mismatch).
int gdb_hex_digit(int c);

#ifdef __cplusplus
}
#endif

#endif  // KDL_HOSTUTILS_GDB_PACKET_H_
