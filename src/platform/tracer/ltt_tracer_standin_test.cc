// The tracer stand-in that probe modules load into: marker connection rules,
// the trace list and its active count, the memory transport.

#include "ltt_tracer_standin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>

namespace {

// Set by RecordingProbe: how often it ran, its first argument read as an int, and the format it
// got. SetUp clears only calls.
int calls;
int last_value;
std::string last_format;

// Reads only the first variadic argument, as an int, so it suits markers whose format starts with
// an int-sized conversion.
void RecordingProbe(const char* format, ...) {
  va_list args;
  va_start(args, format);
  last_value = va_arg(args, int);
  va_end(args);
  last_format = format;
  ++calls;
}

// A probe with a different address, used to show that a marker that already has a probe refuses
// another.
void OtherProbe(const char*, ...) {}

class LttTracerStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ltt_standin_reset();
    calls = 0;
  }
  void TearDown() override { ltt_standin_reset(); }
};

TEST_F(LttTracerStandinTest, MarkerConnectionRules) {
  struct Case {
    const char* what;
    const char* name;
    const char* format;
    marker_probe_func* probe;
    int result;
  };
  // The cases run in order and build on each other. The second fails because the first connected
  // ipc_msg_create. ipc_sem_create fails on the format, since the kernel has "%d %d". The last
  // succeeds because one probe may serve several markers.
  const Case cases[] = {
      {"a marker of the kernel", "ipc_msg_create", "%d %d", RecordingProbe, 1},
      {"a marker that has a probe already", "ipc_msg_create", "%d %d", OtherProbe, 0},
      {"a marker the kernel lacks", "no_such_marker", "%d", RecordingProbe, 0},
      {"another format", "ipc_sem_create", "%d", RecordingProbe, 0},
      {"no probe", "ipc_shm_create", "%d %d", nullptr, 0},
      {"a second marker for the same probe", "ipc_shm_create", "%d %d", RecordingProbe, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(marker_set_probe(c.name, c.format, c.probe), c.result);
  }
  // The first and last cases connected, so two markers hold RecordingProbe.
  EXPECT_EQ(ltt_standin_markers_connected(), 2);
  EXPECT_EQ(ltt_standin_marker_probe("ipc_msg_create"), RecordingProbe);
  EXPECT_EQ(ltt_standin_marker_probe("ipc_sem_create"), nullptr);

  LTT_STANDIN_MARK("ipc_msg_create", 41, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last_value, 41);
  EXPECT_EQ(last_format, "%d %d");

  // Both markers held RecordingProbe, so the first call clears 2 and the second finds none.
  EXPECT_EQ(marker_remove_probe(RecordingProbe), 2);
  EXPECT_EQ(marker_remove_probe(RecordingProbe), 0);
  LTT_STANDIN_MARK("ipc_msg_create", 42, 0);
  // With no probe connected the mark calls nothing, so calls stays at 1.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ltt_standin_markers_connected(), 0);
}

TEST_F(LttTracerStandinTest, MarkersCanBeTakenOutAndResetBringsThemBack) {
  EXPECT_EQ(ltt_standin_marker_delete("mm_swap_in"), 0);
  EXPECT_EQ(ltt_standin_marker_delete("mm_swap_in"), ENOENT);
  EXPECT_EQ(ltt_standin_marker_format("mm_swap_in"), nullptr);
  // A deleted marker cannot be connected, even with its old format.
  EXPECT_EQ(marker_set_probe("mm_swap_in", "%lu", RecordingProbe), 0);
  EXPECT_EQ(ltt_standin_marker_add("mm_swap_in", "%d"), 0);
  EXPECT_EQ(ltt_standin_marker_add("mm_swap_in", "%d"), EEXIST);
  EXPECT_EQ(marker_set_probe("mm_swap_in", "%d", RecordingProbe), 1);
  ltt_standin_reset();
  // Reset rebuilds the built-in table, so the format is "%lu" again and the probe on the re-added
  // marker is gone.
  EXPECT_STREQ(ltt_standin_marker_format("mm_swap_in"), "%lu");
  EXPECT_EQ(ltt_standin_markers_connected(), 0);
}

TEST_F(LttTracerStandinTest, TraceListKeepsOrderAndCountsActiveTraces) {
  // Exactly LTT_STANDIN_MAX_NAME characters, the longest that is accepted; too_long below has one
  // more.
  const std::string longest(LTT_STANDIN_MAX_NAME, 'n');
  struct Case {
    const char* what;
    const char* name;
    const char* type;
    int result;
  };
  const Case cases[] = {
      {"first", "a", "memory", 0},
      {"second", "b", "memory", 0},
      {"longest name", longest.c_str(), "memory", 0},
      {"taken name", "a", "memory", EEXIST},
      {"empty name", "", "memory", EINVAL},
      {"no type", "c", "", EINVAL},
      {"null name", nullptr, "memory", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ltt_standin_trace_create(c.name, c.type, 64), c.result);
  }
  const std::string too_long(LTT_STANDIN_MAX_NAME + 1, 'n');
  EXPECT_EQ(ltt_standin_trace_create(too_long.c_str(), "memory", 64), EINVAL);

  ltt_trace* a = ltt_standin_trace_find("a");
  ASSERT_NE(a, nullptr);
  // Creation appends, so the first trace created is the head and the second follows it.
  EXPECT_EQ(ltt_traces.head, a);
  EXPECT_EQ(a->next, ltt_standin_trace_find("b"));
  EXPECT_STREQ(ltt_standin_trace_type(a), "memory");

  EXPECT_EQ(ltt_traces.num_active_traces, 0u);
  EXPECT_EQ(ltt_standin_trace_start("a"), 0);
  // Starting an active trace again returns 0 and does not count it twice.
  EXPECT_EQ(ltt_standin_trace_start("a"), 0);
  EXPECT_EQ(ltt_standin_trace_start("b"), 0);
  EXPECT_EQ(ltt_traces.num_active_traces, 2u);
  EXPECT_TRUE(a->active);
  EXPECT_EQ(ltt_standin_trace_stop("a"), 0);
  EXPECT_EQ(ltt_standin_trace_stop("a"), 0);
  EXPECT_EQ(ltt_traces.num_active_traces, 1u);
  // Destroying the active trace b also deactivates it, so the count drops to 0.
  EXPECT_EQ(ltt_standin_trace_destroy("b"), 0);
  EXPECT_EQ(ltt_traces.num_active_traces, 0u);
  EXPECT_EQ(ltt_standin_trace_destroy("b"), ENOENT);
  EXPECT_EQ(ltt_standin_trace_start("b"), ENOENT);
  EXPECT_EQ(ltt_standin_trace_stop("b"), ENOENT);
  EXPECT_EQ(ltt_standin_trace_find("b"), nullptr);
}

TEST_F(LttTracerStandinTest, ReservationsAlignHeadersCountTimeAndRunOutOfRoom) {
  ASSERT_EQ(ltt_standin_trace_create("t", "memory", 64), 0);
  ltt_trace* t = ltt_standin_trace_find("t");
  ltt_channel* channel = t->channels[LTT_CHANNEL_CPU];
  uint64_t time = 0;
  // Preset to 9 so the checks show that reserve wrote each output.
  size_t before = 9, after = 9, header = 9;

  // 12 + 6 bytes, then 2 bytes of padding in front of the next header.
  void* first = t->ops->reserve(t, channel, 6, &time, &before, &after, &header);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(time, LTT_STANDIN_FIRST_TIMESTAMP);
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(header, 12u);
  void* second = t->ops->reserve(t, channel, 20, &time, &before, &after, &header);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(second) - static_cast<uint8_t*>(first), 18);
  EXPECT_EQ(time, LTT_STANDIN_FIRST_TIMESTAMP + 1);
  EXPECT_EQ(before, 2u);
  // 52 bytes used: 12 left, not enough for a header and one byte.
  EXPECT_EQ(t->ops->reserve(t, channel, 1, &time, &before, &after, &header), nullptr);
  // The 12 bytes left are exactly one header with no padding, so an empty payload still fits and
  // fills the channel to 64.
  EXPECT_NE(t->ops->reserve(t, channel, 0, &time, &before, &after, &header), nullptr);
  // Four calls, counting the one that found no room, while only three records exist.
  EXPECT_EQ(ltt_standin_reservations(), 4u);

  t->ops->commit(t, channel, second);
  const ltt_standin_record* records = nullptr;
  ASSERT_EQ(ltt_standin_channel_records(t, LTT_CHANNEL_CPU, &records), 3u);
  EXPECT_FALSE(records[0].committed);
  EXPECT_TRUE(records[1].committed);
  EXPECT_EQ(records[1].offset, 18u);
  EXPECT_EQ(records[1].data_size, 20u);
  // Channels are independent: nothing was reserved in the network channel, and its memory still
  // holds only the fill byte.
  EXPECT_EQ(ltt_standin_channel_records(t, LTT_CHANNEL_NETWORK, &records), 0u);
  EXPECT_EQ(records, nullptr);

  size_t capacity = 0;
  const uint8_t* memory = ltt_standin_channel_memory(t, LTT_CHANNEL_NETWORK, &capacity);
  EXPECT_EQ(capacity, 64u);
  EXPECT_EQ(memory[0], LTT_STANDIN_FILL);
  EXPECT_EQ(memory[63], LTT_STANDIN_FILL);
}

}  // namespace
