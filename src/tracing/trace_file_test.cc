// The trace file reader: decoding of a well-formed sub-buffer, the exact
// fault for every kind of damage, and files cut at the lengths that matter.

#include "trace_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "trace_builder.h"

namespace {

using trace_test::build_subbuffer;
using trace_test::built_event;
using trace_test::kSubbufferSize;
using trace_test::put_le;

// Three events at sub-buffer offsets 108, 128 and 140. The first needs 2 bytes of padding after
// the 106-byte header, and the others follow directly.
const std::vector<built_event> kEvents = {
    {1000, 32, 3, {1, 2, 3, 4, 5, 6, 7, 8}},
    {1001, 32, 4, {}},
    {0xFFFFFFF0u, 5, 0, {'a', 'b', 'c', 0}},  // a time past 2^31: stored sign-extended
};

// The end time 0xFFFFFFF1 is stored sign-extended, like the third event's time, so it reads back
// as 0xFFFFFFFFFFFFFFF1. Every damage case starts from this sub-buffer.
std::string valid_subbuffer() { return build_subbuffer(999, 0xFFFFFFF1u, kEvents); }

TEST(TraceFileTest, DecodesHeaderAndEvents) {
  const std::string data = valid_subbuffer();
  trace_file::subbuffer_record subbuffer;
  std::string err;
  // File offset 3 * kSubbufferSize only shifts event offsets and messages; the decoded fields do
  // not depend on it.
  ASSERT_TRUE(trace_file::decode_subbuffer(reinterpret_cast<const uint8_t*>(data.data()),
                                           3 * uint64_t{kSubbufferSize}, &subbuffer, &err))
      << err;
  EXPECT_EQ(subbuffer.begin_time, 999u);
  EXPECT_EQ(subbuffer.end_time, 0xFFFFFFFFFFFFFFF1u);
  // 106 + 2 padding + 20, + 12, + 16 = 156 used.
  EXPECT_EQ(subbuffer.unused_bytes, kSubbufferSize - 156);
  ASSERT_EQ(subbuffer.events.size(), 3u);
  const uint64_t base = 3 * uint64_t{kSubbufferSize};
  // 108 is 106 rounded up to 4, 128 = 108 + 12 + 8, and 140 = 128 + 12, since that event has no
  // payload.
  EXPECT_EQ(subbuffer.events[0].offset, base + 108);
  EXPECT_EQ(subbuffer.events[1].offset, base + 128);
  EXPECT_EQ(subbuffer.events[2].offset, base + 140);
  EXPECT_EQ(subbuffer.events[2].time, 0xFFFFFFFFFFFFFFF0u);
  EXPECT_EQ(subbuffer.events[0].payload, kEvents[0].payload);
  EXPECT_EQ(trace_file::format_subbuffer(3, subbuffer),
            "sub-buffer 3: begin 999, end 18446744073709551601, unused 1048420");
  EXPECT_EQ(trace_file::format_event(subbuffer.events[0]),
            "  1000 facility 32 event 3 size 8 01020304 05060708");
  EXPECT_EQ(trace_file::format_event(subbuffer.events[1]), "  1001 facility 32 event 4 size 0");
  EXPECT_EQ(trace_file::format_event(subbuffer.events[2]),
            "  18446744073709551600 facility 5 event 0 size 4 61626300");
}

// An empty sub-buffer has the largest unused count the checks allow, kSubbufferSize - 106 =
// 1048470. One more is the "unused too large" case below.
TEST(TraceFileTest, EmptySubbufferHasNoEvents) {
  const std::string data = build_subbuffer(5, 6, {});
  trace_file::subbuffer_record subbuffer;
  std::string err;
  ASSERT_TRUE(trace_file::decode_subbuffer(reinterpret_cast<const uint8_t*>(data.data()), 0,
                                           &subbuffer, &err))
      << err;
  EXPECT_EQ(subbuffer.unused_bytes, kSubbufferSize - 106);
  EXPECT_TRUE(subbuffer.events.empty());
}

// Each case damages one spot of a valid sub-buffer and checks the exact message and how many
// events were decoded before the fault. Decoding at file offset 0 makes the messages show offsets
// within the sub-buffer. Header faults leave no events.
TEST(TraceFileTest, EveryKindOfDamageIsReportedExactly) {
  struct Case {
    const char* what;
    std::function<void(std::string*)> damage;
    const char* error;
    size_t events_before;
  };
  // Header offsets used here: begin time at 0, end time at 16, unused count at 32, size field at
  // 36 and magic at 40; byte 41 is the magic's second byte in little-endian order. Event offsets
  // 138 and 150 are byte 10, the payload size, of the events at 128 and 140. The time 0x80000000
  // is not sign-extended, so it fails the round trip.
  const Case cases[] = {
      {"magic", [](std::string* s) { (*s)[41] = 0; }, "magic number is 0x00d600ed, not 0x00d6b7ed",
       0},
      {"size field", [](std::string* s) { put_le(s, 36, 4096, 4); },
       "size field is 4096, not 1048576", 0},
      {"byte 8", [](std::string* s) { (*s)[8] = 1; }, "header byte 8 is 0x01, not 0x00", 0},
      {"byte 31", [](std::string* s) { (*s)[31] = '\x80'; }, "header byte 31 is 0x80, not 0x00", 0},
      {"byte 44", [](std::string* s) { (*s)[44] = 2; }, "header byte 44 is 0x02, not 0x00", 0},
      {"pointer size", [](std::string* s) { (*s)[56] = 8; }, "header byte 56 is 0x08, not 0x04", 0},
      {"byte 58", [](std::string* s) { (*s)[58] = 6; }, "header byte 58 is 0x06, not 0x07", 0},
      {"alignment", [](std::string* s) { (*s)[61] = 8; }, "header byte 61 is 0x08, not 0x04", 0},
      {"byte 105", [](std::string* s) { (*s)[105] = 1; }, "header byte 105 is 0x01, not 0x00", 0},
      {"still open", [](std::string* s) { put_le(s, 32, 0xFFFFFFFF, 4); },
       "still open (unused count 0xffffffff)", 0},
      {"unused too large", [](std::string* s) { put_le(s, 32, kSubbufferSize - 105, 4); },
       "unused count 1048471 leaves no room for the header", 0},
      {"begin time 0", [](std::string* s) { put_le(s, 0, 0, 8); }, "begin time is 0", 0},
      {"begin time wide", [](std::string* s) { put_le(s, 0, 0x100000000ull, 8); },
       "begin time 4294967296 is not a 32-bit time stamp", 0},
      {"end time 0", [](std::string* s) { put_le(s, 16, 0, 8); }, "end time is 0", 0},
      {"event time 0", [](std::string* s) { put_le(s, 128, 0, 8); },
       "event at offset 128: time is 0", 1},
      {"event time wide", [](std::string* s) { put_le(s, 108, 0x80000000ull, 8); },
       "event at offset 108: time 2147483648 is not a 32-bit time stamp", 0},
      {"payload size odd", [](std::string* s) { put_le(s, 138, 6, 2); },
       "event at offset 128: payload size 6 is not a multiple of 4", 1},
      {"payload past used part", [](std::string* s) { put_le(s, 150, 8, 2); },
       "event at offset 140: payload of 8 bytes runs past the used part", 2},
      {"used part cuts a header", [](std::string* s) { put_le(s, 32, kSubbufferSize - 136, 4); },
       "event at offset 128: header runs past the used part", 1},
      {"used part cuts a payload", [](std::string* s) { put_le(s, 32, kSubbufferSize - 152, 4); },
       "event at offset 140: payload of 4 bytes runs past the used part", 2},
  };
  // The two used-part cases set unused so that the used part ends at 136, inside the 12-byte
  // header at 128, or at 152, short of the 156 bytes the event at 140 needs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps each damage on its own.
    std::string data = valid_subbuffer();
    c.damage(&data);
    trace_file::subbuffer_record subbuffer;
    std::string err;
    EXPECT_FALSE(trace_file::decode_subbuffer(reinterpret_cast<const uint8_t*>(data.data()), 0,
                                              &subbuffer, &err));
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(subbuffer.events.size(), c.events_before);
  }
}

// Holds the files that the read tests write.
class TraceFileReadTest : public ::testing::Test {
 protected:
  temp_dir dir_;
};

// Only lengths that are whole multiples of kSubbufferSize pass. Any cut, even one shorter than a
// header, is reported as a short file before decoding starts, and the sub-buffers before the cut
// are still returned.
TEST_F(TraceFileReadTest, FilesCutAnywhereButAtSubbufferEndsAreRejected) {
  const std::string two =
      valid_subbuffer() + build_subbuffer(2000, 2001, {{2000, 1, 1, {9, 9, 9, 9}}});
  struct Case {
    size_t length;
    size_t subbuffers;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {0, 0, "the file holds no sub-buffer"},
      {1, 0, "sub-buffer 0: the file ends after 1 of its 1048576 bytes"},
      {105, 0, "sub-buffer 0: the file ends after 105 of its 1048576 bytes"},
      {kSubbufferSize - 1, 0, "sub-buffer 0: the file ends after 1048575 of its 1048576 bytes"},
      {kSubbufferSize, 1, nullptr},
      {kSubbufferSize + 1, 1, "sub-buffer 1: the file ends after 1 of its 1048576 bytes"},
      {2 * kSubbufferSize - 1, 1, "sub-buffer 1: the file ends after 1048575 of its 1048576 bytes"},
      {2 * kSubbufferSize, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string path = dir_.write_file("trace", two.substr(0, c.length));
    std::vector<trace_file::subbuffer_record> subbuffers;
    std::string err;
    EXPECT_EQ(trace_file::read_trace(path, &subbuffers, &err), c.error == nullptr);
    EXPECT_EQ(subbuffers.size(), c.subbuffers);
    if (c.error != nullptr) {
      EXPECT_EQ(err, path + ": " + c.error);
    }
  }
}

TEST_F(TraceFileReadTest, DamageInALaterSubbufferKeepsTheEarlierOnes) {
  std::string data = valid_subbuffer() + valid_subbuffer();
  // Byte kSubbufferSize + 40 is the lowest magic byte of the second sub-buffer, which turns
  // 0x00d6b7ed into 0x00d6b700.
  data[kSubbufferSize + 40] = 0;
  const std::string path = dir_.write_file("trace", data);
  std::vector<trace_file::subbuffer_record> subbuffers;
  std::string err;
  EXPECT_FALSE(trace_file::read_trace(path, &subbuffers, &err));
  EXPECT_EQ(err, path + ": sub-buffer 1: magic number is 0x00d6b700, not 0x00d6b7ed");
  // The first sub-buffer is kept whole, and the damaged one is not added.
  ASSERT_EQ(subbuffers.size(), 1u);
  EXPECT_EQ(subbuffers[0].events.size(), 3u);
}

TEST_F(TraceFileReadTest, MissingFileIsReported) {
  std::vector<trace_file::subbuffer_record> subbuffers;
  std::string err;
  const std::string path = dir_.path() + "/missing";
  EXPECT_FALSE(trace_file::read_trace(path, &subbuffers, &err));
  // The message comes from open: the path and strerror(ENOENT), with no sub-buffer number.
  EXPECT_EQ(err, path + ": No such file or directory");
}

}  // namespace
