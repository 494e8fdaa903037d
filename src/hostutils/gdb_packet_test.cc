/*
 * Checks the capture of debugger-protocol packets. capture() starts a packet and feeds it the
 * bytes that follow the "$", one at a time. Each case then checks whether the packet is complete,
 * whether its checksum is right, the stored text (with its leading "$") and the NUL after it.
 * Further tests check the buffer's capacity and gdb_hex_digit over all 256 byte values.
 */
#include "gdb_packet.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// Feeds everything after the "$" and returns the capture.
gdb_packet capture(const std::string& after_dollar) {
  gdb_packet p;
  gdb_packet_start(&p);
  for (char c : after_dollar) {
    // Feeding stops once the packet is complete, so nothing after the two checksum digits is ever
    // added.
    if (gdb_packet_complete(&p)) break;
    EXPECT_EQ(gdb_packet_add(&p, static_cast<unsigned char>(c)), 0);
  }
  return p;
}

TEST(GdbPacketTest, ChecksumStates) {
  struct Case {
    const char* name;
    std::string after_dollar;
    bool complete;
    bool checksum_ok;
  };
  // Traced examples: "g#6G" sums 'g' to 0x67, but 'G' reads as 0, giving 0x60, so it fails. "0#3."
  // sums to 0x30 and matches "3" followed by 0. Two 0x80 bytes sum to 0x100, which wraps to 00.
  const Case cases[] = {
      {"lower-case digits", "m0,4#fd", true, true},
      {"upper-case digits", "m0,4#FD", true, true},
      {"empty packet", "#00", true, true},
      {"wrong checksum", "g#00", true, false},
      {"a digit that is no digit counts as 0", "g#6G", true, false},
      {"that same 0 can be right", "0#3.", true, true},
      {"a second # restarts the digits", "a##61", true, true},
      {"sum wraps at 256", std::string(2, '\x80') + "#00", true, true},
      {"no checksum yet", "g#6", false, false},
      {"no # yet", "g67", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gdb_packet p = capture(c.after_dollar);
    EXPECT_EQ(gdb_packet_complete(&p) != 0, c.complete);
    if (c.complete) {
      EXPECT_EQ(gdb_packet_checksum_ok(&p) != 0, c.checksum_ok);
    }
    // The stored text starts with the "$" that gdb_packet_start writes, even for "#00".
    EXPECT_EQ(std::string(p.buf, p.len), "$" + c.after_dollar);
    EXPECT_EQ(p.buf[p.len], '\0');
  }
}

TEST(GdbPacketTest, HoldsAtMost2048Bytes) {
  gdb_packet p;
  gdb_packet_start(&p);
  // One "$" plus GDB_PACKET_MAX-1 adds, so the length of 2048 checked below holds only if
  // GDB_PACKET_MAX is 2048.
  for (int i = 1; i < GDB_PACKET_MAX; ++i) {
    ASSERT_EQ(gdb_packet_full(&p), 0);
    ASSERT_EQ(gdb_packet_add(&p, 'a'), 0);
  }
  EXPECT_EQ(p.len, 2048u);
  EXPECT_EQ(gdb_packet_full(&p), 1);
  EXPECT_EQ(gdb_packet_add(&p, 'b'), -1);
  EXPECT_EQ(p.len, 2048u);
  EXPECT_EQ(p.buf[2047], 'a');
  EXPECT_EQ(p.buf[2048], '\0');
}

TEST(GdbPacketTest, DigitValues) {
  for (int c = 0; c < 256; ++c) {
    int expected = 0;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    // Any byte that is not a hex digit, 'g' and '.' included, counts as 0.
    EXPECT_EQ(gdb_hex_digit(c), expected) << c;
  }
}

}  // namespace
