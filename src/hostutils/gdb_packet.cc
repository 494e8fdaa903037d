/*
 * Takes in one debugger packet a byte at a time, keeping the buffer NUL-terminated and tracking
 * where the packet stands. Data bytes after "$" add into a running sum modulo 256. A "#" switches
 * to reading two hexadecimal digits that build the checksum, which gdb_packet_checksum_ok then
 * compares with the sum.
 */
#include "gdb_packet.h"

extern "C" {

void gdb_packet_start(struct gdb_packet* p) {
  p->buf[0] = '$';
  p->buf[1] = '\0';
  p->len = 1;
  p->state = GDB_PACKET_DATA;
  p->sum = 0;
  p->checksum = 0;
}

int gdb_packet_add(struct gdb_packet* p, unsigned char b) {
  // Stopping at GDB_PACKET_MAX bytes keeps buf[GDB_PACKET_MAX] free for the terminator.
  if (gdb_packet_full(p)) return -1;
  p->buf[p->len++] = static_cast<char>(b);
  p->buf[p->len] = '\0';
  // "#" is stored but never added to the sum.
  if (b == '#') {
    p->state = GDB_PACKET_HASH;
    return 0;
  }
  switch (p->state) {
    case GDB_PACKET_DATA:
      p->sum = static_cast<uint8_t>(p->sum + b);
      break;
    case GDB_PACKET_HASH:
      // The first digit is the high one: "#3f" gives 3 * 16 + 15 = 63.
      p->checksum = static_cast<uint8_t>(gdb_hex_digit(b) * 16);
      p->state = GDB_PACKET_DIGIT;
      break;
    case GDB_PACKET_DIGIT:
      p->checksum = static_cast<uint8_t>(p->checksum + gdb_hex_digit(b));
      p->state = GDB_PACKET_COMPLETE;
      break;
    default:
      break;
  }
  return 0;
}

int gdb_packet_full(const struct gdb_packet* p) { return p->len >= GDB_PACKET_MAX; }

int gdb_packet_complete(const struct gdb_packet* p) { return p->state == GDB_PACKET_COMPLETE; }

int gdb_packet_checksum_ok(const struct gdb_packet* p) { return p->checksum == p->sum; }

int gdb_hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // extern "C"
