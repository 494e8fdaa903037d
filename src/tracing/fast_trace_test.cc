// fast-trace run for real: traced programs (testdata/traced_program.c and
// friends) write events, their writer processes write the files into the
// trace directory, and the tests read them back, with the reader and byte by
// byte. These tests share the fixed trace directory and run one at a time.

#include "fast_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "trace_file.h"
#include "trace_test_util.h"

namespace {

namespace fs = std::filesystem;
using trace_file::event_record;
using trace_file::subbuffer_record;
using trace_test::all_events;
using trace_test::decode_trace;
using trace_test::field_after;
using trace_test::first_word;
using trace_test::trace_files;
using trace_test::traced_run;

// Runs the test programs under tracing for real and checks three things: their standard output,
// the exit statuses of the program and its writer processes, and the trace files those writers
// leave in LTT_TRACE_DIRECTORY. The files are checked both through decode_trace and byte by byte.
// Each test starts a program through the fixture's run_program or run_with_env, then uses
// trace_files(pid) to map each thread id to its file. The file contents are compared with layouts
// worked out here independently of the library: expected_unused predicts each sub-buffer's unused
// count, and expect_header_bytes checks raw header bytes.
constexpr uint32_t kS = LTT_SUBBUFFER_SIZE;
constexpr uint8_t kFacility = 5;  // the test programs' facility id

class FastTraceTest : public trace_test::traced_program_test {};

// Uses run.pid for the thread id too, because these lines describe the main thread, whose thread
// id equals the process id. Most programs print this line first.
std::string ids_line(const traced_run& run) {
  return "pid " + std::to_string(run.pid) + " tid " + std::to_string(run.pid) + "\n";
}

// The program exited 0, and so did exactly `writers` writer processes.
void expect_clean(const traced_run& run, size_t writers) {
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << ", stderr: " << run.err;
  trace_test::expect_writers_exited(run, writers);
}

// The events of `path` carry event id `id` and sequence numbers 0, 1, ...
// in their first payload word, `count` of them, in order.
void expect_sequence(const std::vector<event_record>& events, uint8_t id, uint32_t count) {
  // Counts only events carrying `id`, so events with other ids (for example a signal handler's id
  // 9) may sit in between and each sequence is still checked on its own. ASSERT stops at the first
  // out-of-order number instead of reporting every later one.
  uint32_t next = 0;
  for (const auto& e : events) {
    if (e.event_id != id) continue;
    EXPECT_EQ(e.facility_id, kFacility);
    ASSERT_EQ(first_word(e), next) << "event at offset " << e.offset;
    ++next;
  }
  EXPECT_EQ(next, count);
}

// The header of the sub-buffer at `offset` of a file, checked byte by byte
// without the reader.
void expect_header_bytes(const std::string& file, size_t offset, uint32_t unused) {
  SCOPED_TRACE("header at " + std::to_string(offset));
  // 106 bytes is the sub-buffer header size, also used as the first record position in
  // expected_unused.
  ASSERT_GE(file.size(), offset + 106);
  const auto* b = reinterpret_cast<const uint8_t*>(file.data() + offset);
  // Reads `bytes` bytes at `at` as a little-endian number by shifting from the highest byte down;
  // bytes 01 02 give 0x0201.
  auto le = [b](size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | b[at + i];
    return value;
  };
  // Bytes 0 and 16 hold the begin and end times. Each is a nonzero 32-bit clock reading widened by
  // sign extension, so its high word is 0xFFFFFFFF exactly when bit 31 is set, and 0 otherwise.
  for (size_t at : {0, 16}) {
    const uint64_t t = le(at, 8);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(t >> 32, (t & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0u) << "time at " << at;
  }
  EXPECT_EQ(le(8, 8), 0u);
  EXPECT_EQ(le(24, 8), 0u);
  EXPECT_EQ(le(32, 4), unused);
  // The eight bytes after the unused count at 32 are compared verbatim, not through the reader.
  const uint8_t size_and_magic[] = {0x00, 0x00, 0x10, 0x00, 0xED, 0xB7, 0xD6, 0x00};
  for (size_t i = 0; i < sizeof size_and_magic; ++i) EXPECT_EQ(b[36 + i], size_and_magic[i]) << i;
  // Apart from the layout bytes at 56..61, everything from 44 up to the header's end at 106 must
  // be zero.
  for (size_t i = 44; i < 56; ++i) EXPECT_EQ(b[i], 0) << i;
  const uint8_t layout[] = {4, 0, 7, 0, 0, 4};
  for (size_t i = 0; i < sizeof layout; ++i) EXPECT_EQ(b[56 + i], layout[i]) << 56 + i;
  for (size_t i = 62; i < 106; ++i) EXPECT_EQ(b[i], 0) << i;
}

// Where records of the given payload sizes land, worked out apart from the
// library: the unused count of each sub-buffer of the file.
std::vector<uint32_t> expected_unused(const std::vector<size_t>& sizes) {
  std::vector<uint32_t> unused;
  uint32_t position = 0;
  bool open = false;
  for (size_t size : sizes) {
    // A record is a 12-byte event header plus the payload rounded up to 4. Size 13 gives 12 + 16 =
    // 28.
    const uint32_t record = 12 + static_cast<uint32_t>((size + 3) / 4 * 4);
    // Same rule as the writer: the record must fit, padding included, or the open sub-buffer
    // closes with its remaining bytes unused.
    if (open && position + ((0u - position) & 3u) + record > kS) {
      unused.push_back(kS - position);
      open = false;
    }
    if (!open) {
      // A freshly opened sub-buffer puts records after its 106-byte header. With the first
      // record's 2 bytes of padding, the record starts at 108.
      position = 106;
      open = true;
    }
    // Payload 0 as the first record: 106 + 2 padding + 12 = 120. A following 4-byte payload needs
    // no padding and ends at 136.
    position += ((0u - position) & 3u) + record;
    // A record ending exactly on the boundary closes the sub-buffer in the same event with 0
    // unused, so the next record opens a new one.
    if (position == kS) {
      unused.push_back(0);
      open = false;
    }
  }
  // The partly filled last sub-buffer is written at exit, so it is expected in the file too.
  if (open) unused.push_back(kS - position);
  return unused;
}

TEST_F(FastTraceTest, NoEventLeavesNoFileAndTheWriterExits) {
  // Both forms of the library are run: the shared library and the linked object.
  for (const char* program : {TRACED_PROGRAM, TRACED_PROGRAM_OBJECT}) {
    SCOPED_TRACE(program);
    const traced_run run = run_program({program, "idle"});
    expect_clean(run, 1);
    EXPECT_EQ(run.out, ids_line(run));
    EXPECT_EQ(run.err, "");
    // The writer still exits cleanly, but a run without events creates no trace file at all.
    EXPECT_TRUE(trace_files(run.pid).empty());
  }
}

// Write 124 in the second block is 106 header + 2 padding + 12 event header + 4 payload, all
// committed in sub-buffer 0. Free drops from 2 to 1 because opening that clean sub-buffer took one
// count.
TEST_F(FastTraceTest, ControlBlockFieldsSitAtTheirByteOffsets) {
  const traced_run run = run_program({TRACED_PROGRAM, "layout"});
  expect_clean(run, 1);
  // Set up: sub-buffer 0's header is written (still open), nothing reserved,
  // two free sub-buffers. One 4-byte event: the header and 2 + 12 + 4 bytes
  // committed in sub-buffer 0, which took one free count.
  EXPECT_EQ(run.out, ids_line(run) +
                         "writer_pid at 8 yes\n"
                         "buffer_start at 16 yes\n"
                         "ready 1 reserved 0 nesting 0 write 0 read 0\n"
                         "reserved bytes 0 0 committed bytes 0 0 lost 0 corrupt 0 free 2\n"
                         "sizes 2097152 1048576 unused 0xffffffff magic 0xd6b7ed\n"
                         "ready 1 reserved 0 nesting 0 write 124 read 0\n"
                         "reserved bytes 0 0 committed bytes 124 0 lost 0 corrupt 0 free 1\n"
                         "sizes 2097152 1048576 unused 0xffffffff magic 0xd6b7ed\n");
}

TEST_F(FastTraceTest, ExactlyOneSubbufferOfRecordsClosesItInTheSameEvent) {
  const traced_run run = run_program({TRACED_PROGRAM, "fill-exact"});
  expect_clean(run, 1);
  const std::string events = field_after(run.out, "events");
  EXPECT_EQ(run.out, ids_line(run) + "events " + events +
                         "\n"
                         "write_offset 1048576\n"
                         "sub-buffer 0 reserved 1048576 committed 1048576 unused 0 closed yes\n"
                         "lost 0\n");
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  const std::string content = read_file(files.at(run.pid));
  // Exactly one sub-buffer long: the last record closed it with 0 unused, so nothing was left open
  // to write at exit.
  EXPECT_EQ(content.size(), kS);  // the final flush found nothing open
  expect_header_bytes(content, 0, 0);
  const auto subbuffers = decode_trace(files.at(run.pid));
  ASSERT_EQ(subbuffers.size(), 1u);
  ASSERT_EQ(subbuffers[0].events.size(), std::stoul(events));
  const event_record& last = subbuffers[0].events.back();
  EXPECT_EQ(last.event_id, 2);
  EXPECT_EQ(last.offset + 12 + last.payload_size, kS);
}

TEST_F(FastTraceTest, RecordThatDoesNotFitClosesTheSubbufferAndGoesBehindTheNextHeader) {
  const traced_run run = run_program({TRACED_PROGRAM, "no-fit"});
  expect_clean(run, 1);
  const std::string events = field_after(run.out, "events");
  // 1048712 is 1048576 + 136: the record that did not fit goes behind the next 106-byte header,
  // after 2 bytes of padding, and is 12 + 16 bytes long.
  EXPECT_EQ(run.out, ids_line(run) + "room before 20\nevents " + events +
                         "\n"
                         "write_offset 1048712\n"
                         "sub-buffer 0 unused 20 complete yes\n"
                         "sub-buffer 1 committed 136\n"
                         "lost 0\n");
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  const std::string content = read_file(files.at(run.pid));
  ASSERT_EQ(content.size(), 2 * kS);
  expect_header_bytes(content, 0, 20);
  expect_header_bytes(content, kS, kS - 136);
  // The record behind the second header: padding to 108, then time,
  // facility, event and size.
  const auto* record = reinterpret_cast<const uint8_t*>(content.data() + kS + 108);
  EXPECT_EQ(record[8], kFacility);
  EXPECT_EQ(record[9], 3);
  EXPECT_EQ(record[10], 16);
  EXPECT_EQ(record[11], 0);

  const auto subbuffers = decode_trace(files.at(run.pid));
  ASSERT_EQ(subbuffers.size(), 2u);
  const event_record& last = subbuffers[0].events.back();
  // The last record of sub-buffer 0 ends where its 20 unused bytes begin.
  EXPECT_EQ(last.offset + 12 + last.payload_size, kS - 20);
  ASSERT_EQ(subbuffers[1].events.size(), 1u);
  EXPECT_EQ(subbuffers[1].events[0].offset, kS + 108);
  EXPECT_EQ(subbuffers[1].events[0].event_id, 3);
  EXPECT_EQ(subbuffers[0].events.size() + 1, std::stoul(events));
}

TEST_F(FastTraceTest, ThirdSubbufferFilledBeforeTheFirstIsWrittenWaitsForIt) {
  // The layout output shows a buffer of two sub-buffers, so the free count starts at 2. The third
  // sub-buffer can only be entered once the stopped writer has written the first one and returned
  // a count, which is why sub-buffer 1 stays open and read_offset stays 0 while the thread waits.
  const traced_run run = run_program({TRACED_PROGRAM, "wait-third"});
  expect_clean(run, 1);
  EXPECT_EQ(run.out, ids_line(run) +
                         "writer stopped yes\n"
                         "waited yes count 0 in sub-buffer 1 read_offset 0 stayed yes\n"
                         "events 50000 lost 0\n");
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  const auto subbuffers = decode_trace(files.at(run.pid));
  EXPECT_EQ(subbuffers.size(), 3u);
  expect_sequence(all_events(subbuffers), 1, 50000);
}

// Two sub-buffers completed while the writer was stopped woke it once, and it
// wrote one of them per wake-up: its thread stayed a sub-buffer behind.
TEST_F(FastTraceTest, TwoSubbuffersCompletedWhileTheWriterWasStoppedAreBothWrittenAtItsWakeUp) {
  const traced_run run = run_program({TRACED_PROGRAM, "two-pending"});
  expect_clean(run, 1);
  const std::string events = field_after(run.out, "events");
  EXPECT_EQ(run.out, ids_line(run) +
                         "writer stopped yes\n"
                         "both complete yes\n"
                         "sub-buffers written before it slept again 2\n"
                         "events " +
                         events + "\n");
  // The events field reads "N lost M"; this requires M to be 0.
  EXPECT_EQ(events.substr(events.find(' ')), " lost 0");
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  const auto subbuffers = decode_trace(files.at(run.pid));
  ASSERT_EQ(subbuffers.size(), 2u);
  EXPECT_EQ(all_events(subbuffers).size(), std::stoul(events));
  // Both pending sub-buffers were closed full, with no unused bytes.
  for (const auto& subbuffer : subbuffers) EXPECT_EQ(subbuffer.unused_bytes, 0u);
}

TEST_F(FastTraceTest, AfterExitEveryCompleteSubbufferIncludingTheLastPartOneIsInTheFile) {
  struct Case {
    const char* program;
    uint32_t count;
  };
  const Case cases[] = {
      {TRACED_PROGRAM, 1}, {TRACED_PROGRAM_OBJECT, 100}, {TRACED_PROGRAM, 100000}};
  // 13 rounds up to 16, which checks the payload rounding; the mix of sizes also varies where
  // records cross sub-buffer boundaries.
  const size_t cycle[] = {0, 4, 13, 16, 32};  // the program's payload sizes
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + std::to_string(c.count));
    const traced_run run = run_program({c.program, "partial", std::to_string(c.count)});
    expect_clean(run, 1);
    EXPECT_EQ(run.out, ids_line(run) + "events " + std::to_string(c.count) + " lost 0\n");
    const auto files = trace_files(run.pid);
    ASSERT_EQ(files.size(), 1u);
    const std::string content = read_file(files.at(run.pid));

    std::vector<size_t> sizes;
    for (uint32_t i = 0; i < c.count; ++i) sizes.push_back(cycle[i % 5]);
    const std::vector<uint32_t> unused = expected_unused(sizes);
    // The file holds whole sub-buffers only, the partial last one included.
    ASSERT_EQ(content.size(), unused.size() * kS);
    const auto subbuffers = decode_trace(files.at(run.pid));
    ASSERT_EQ(subbuffers.size(), unused.size());
    for (size_t i = 0; i < unused.size(); ++i) {
      EXPECT_EQ(subbuffers[i].unused_bytes, unused[i]) << "sub-buffer " << i;
      expect_header_bytes(content, i * kS, unused[i]);
    }

    const std::vector<event_record> events = all_events(subbuffers);
    ASSERT_EQ(events.size(), c.count);
    for (uint32_t i = 0; i < c.count; ++i) {
      const event_record& e = events[i];
      ASSERT_EQ(e.payload_size, (sizes[i] + 3) / 4 * 4) << i;
      ASSERT_EQ(e.event_id, 1);
      // Byte j of event i's payload holds byte j % 4 of i in little-endian order, so payloads
      // longer than 4 bytes repeat the word. Only the first sizes[i] bytes are checked, because
      // the rounding bytes are left as they are.
      for (size_t j = 0; j < sizes[i]; ++j)
        ASSERT_EQ(e.payload[j], static_cast<uint8_t>(i >> (8 * (j % 4)))) << i << " byte " << j;
    }
  }
}

TEST_F(FastTraceTest, EachThreadGetsItsOwnFileNamedWithItsThreadId) {
  const traced_run run = run_program({TRACED_PROGRAM, "threads"});
  // Three writer processes, one for each of the three threads, each with its own file.
  expect_clean(run, 3);
  const long a = std::stol(field_after(run.out, "thread a"));
  const long b = std::stol(field_after(run.out, "thread b"));
  EXPECT_EQ(run.out, ids_line(run) + "thread a " + std::to_string(a) + "\nthread b " +
                         std::to_string(b) + "\n");
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 3u);
  struct Case {
    long tid;
    uint8_t id;
    uint32_t count;
  };
  // The main thread writes 10 events with id 1, the two threads 20 with id 2 and 30 with id 3,
  // each numbered from 0.
  for (const Case& c : {Case{run.pid, 1, 10}, Case{a, 2, 20}, Case{b, 3, 30}}) {
    SCOPED_TRACE(c.tid);
    ASSERT_EQ(files.count(c.tid), 1u);
    EXPECT_EQ(fs::path(files.at(c.tid)).parent_path(), LTT_TRACE_DIRECTORY);
    const auto events = all_events(decode_trace(files.at(c.tid)));
    EXPECT_EQ(events.size(), c.count);
    expect_sequence(events, c.id, c.count);
  }
}

TEST_F(FastTraceTest, WriterOfAProgramThatEndsWithoutCleanUpStillWritesEverything) {
  const traced_run run = run_program({TRACED_PROGRAM, "vanish"});
  // The program skips its clean-up at exit, yet its writer process still writes all 100 events.
  expect_clean(run, 1);
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  const auto events = all_events(decode_trace(files.at(run.pid)));
  EXPECT_EQ(events.size(), 100u);
  expect_sequence(events, 1, 100);
}

TEST_F(FastTraceTest, NameCollisionMakesCreationFailInsteadOfOverwriting) {
  const std::string victim = dir() + "/victim";
  // 5000000123 ns is 705032827 modulo 2^32.
  for (const char* kind : {"file", "link"}) {
    SCOPED_TRACE(kind);
    const traced_run run = run_with_env({TRACED_FAKE_CLOCK, "collision", kind, victim},
                                        {"FAKE_MONOTONIC_NS=5000000123"});
    expect_clean(run, 1);
    const std::string pid = std::to_string(run.pid);
    // This is the exact name the writer will choose, built from the prefix, pid, tid and the
    // 32-bit fake clock reading, so creating the trace file collides with the planted file or
    // link.
    const std::string planted =
        std::string(LTT_TRACE_DIRECTORY "/" LTT_TRACE_FILE_PREFIX) + pid + "." + pid + ".705032827";
    EXPECT_EQ(run.out, "planted " + planted + "\nevents 80000\n");
    // Sub-buffer 0, then the last one at the final flush: both lost.
    EXPECT_EQ(run.err,
              "Error in writing to file: Bad file descriptor\n"
              "Error in writing to file: Bad file descriptor\n");
    if (std::string(kind) == "file") {
      // The planted file keeps its contents, and the link is not followed: its target is never
      // created.
      EXPECT_EQ(read_file(planted), "precious\n");
    } else {
      EXPECT_TRUE(fs::is_symlink(planted));
      EXPECT_EQ(fs::read_symlink(planted), victim);
      EXPECT_FALSE(fs::exists(victim));
    }
    EXPECT_EQ(trace_files(run.pid).size(), 1u);  // the planted name only
  }
}

TEST_F(FastTraceTest, ZeroTimeReadingDropsTheEventAndCountsIt) {
  // 2^32 ns reads as 0 in 32 bits.
  const traced_run run =
      run_with_env({TRACED_FAKE_CLOCK, "zero-time"}, {"FAKE_MONOTONIC_NS=4294967296"});
  expect_clean(run, 1);
  // Every one of the 1000 events reads time 0, so each is dropped and counted in lost_events.
  // Nothing ever reaches a sub-buffer, so no file is made.
  EXPECT_EQ(run.out, "pid " + std::to_string(run.pid) + "\ndropped 1000 lost 1000\n");
  EXPECT_TRUE(trace_files(run.pid).empty());
}

TEST_F(FastTraceTest, UnusableTraceDirectoryEndsTheWriterAndEventsAreDroppedNotWaitedFor) {
  const traced_run run = run_program({TRACED_PROGRAM, "dir-unusable"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  // The main thread's writer ends cleanly, the thread's with status 255.
  std::vector<int> writer_exits;
  for (int status : run.writer_status)
    writer_exits.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // Sorted because the order in which the two writers exit is not fixed.
  std::sort(writer_exits.begin(), writer_exits.end());
  EXPECT_EQ(writer_exits, (std::vector<int>{0, 255}));
  EXPECT_EQ(run.out, ids_line(run) +
                         "writer gone yes\n"
                         "some dropped yes\n"
                         "dropped counted yes\n"
                         "all accounted yes\n");
  // The thread's writer could not create its output and exited with status 255. Its thread then
  // stopped waiting for free sub-buffers and dropped and counted its events.
  EXPECT_EQ(run.err, "LTT Error in creating output (chdir): Too many open files\n");
  EXPECT_TRUE(trace_files(run.pid).empty());
}

TEST_F(FastTraceTest, PayloadTooLargeForTheSizeFieldIsDroppedAndCounted) {
  const traced_run run = run_program({TRACED_PROGRAM, "big-payload"});
  expect_clean(run, 1);
  // A payload of exactly LTT_MAX_PAYLOAD_SIZE is written; one byte more is dropped and counted as
  // the single lost event.
  EXPECT_EQ(run.out, ids_line(run) + "oversized dropped yes\nlargest written yes\nlost 1\n");
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  const auto events = all_events(decode_trace(files.at(run.pid)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_size, LTT_MAX_PAYLOAD_SIZE);
  EXPECT_EQ(first_word(events[0]), 1u);
}

TEST_F(FastTraceTest, EventsOfASignalHandlerNestInsideTheThreadsOwn) {
  const traced_run run = run_program({TRACED_PROGRAM, "nested"});
  expect_clean(run, 1);
  const std::string handler = field_after(run.out, "handler events");
  const uint32_t handled = static_cast<uint32_t>(std::stoul(handler));
  EXPECT_EQ(run.out, ids_line(run) + "events 150000 lost 0\nhandler events " +
                         std::to_string(handled) + " failures 0\n");
  const auto files = trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  const auto events = all_events(decode_trace(files.at(run.pid)));
  // Handler events (id 9) are interleaved with the thread's 150000 events (id 1) in one file; none
  // is lost and both sequences stay in order.
  EXPECT_EQ(events.size(), 150000u + handled);
  expect_sequence(events, 1, 150000);
  expect_sequence(events, 9, handled);
}

// A child forked by a traced program wrote into its parent's trace area, and
// its exit-time clean-up ended the parent's writer process, after which the
// parent waited for ever for a free sub-buffer.
TEST_F(FastTraceTest, ForkedChildTracesIntoItsOwnAreaAndLeavesTheParentsWriterAlone) {
  const traced_run run = run_program({TRACED_PROGRAM, "fork"});
  // Two writers are expected: the child gets its own area and writer instead of using the
  // parent's.
  expect_clean(run, 2);  // the parent's writer and the child's
  const long child = std::stol(field_after(run.out, "child"));
  remove_at_end(child);
  EXPECT_EQ(run.out, ids_line(run) + "child " + std::to_string(child) +
                         "\nchild status 0\nparent events 80010 lost 0\n");
  const auto parent_files = trace_files(run.pid);
  ASSERT_EQ(parent_files.size(), 1u);
  const auto parent_events = all_events(decode_trace(parent_files.at(run.pid)));
  EXPECT_EQ(parent_events.size(), 80010u);
  expect_sequence(parent_events, 1, 80010);
  const auto child_files = trace_files(child);
  ASSERT_EQ(child_files.size(), 1u);
  ASSERT_EQ(child_files.count(child), 1u);
  // The child's 1000 events, with id 7, are in a file under its own pid, and all 80010 of the
  // parent's events are in the parent's file.
  const auto child_events = all_events(decode_trace(child_files.at(child)));
  EXPECT_EQ(child_events.size(), 1000u);
  expect_sequence(child_events, 7, 1000);
}

// A trace file left in the shared directory by an earlier run, whose process
// id had come round to a child of this run, was counted as the child's own.
TEST(TraceFilesTest, FilesOfAnEarlierRunAreNotTakenForThisRunsOwn) {
  // Both names carry the same thread id, so trace_files(pid) finds both and has to reject one.
  const long pid = 999999999;  // above any pid_max: no real process has it
  const std::string prefix = std::string(LTT_TRACE_DIRECTORY "/" LTT_TRACE_FILE_PREFIX);
  const std::string stale = prefix + "1." + std::to_string(pid) + ".42";
  const std::string fresh = prefix + "2." + std::to_string(pid) + ".43";
  fs::create_directories(LTT_TRACE_DIRECTORY);
  for (const std::string& path : {stale, fresh}) std::ofstream(path) << "x";
  // Sets both the access and the modification time of the stale file to an hour ago; trace_files
  // must return only the fresh file.
  const struct timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), an_hour_ago, 0), 0);
  const auto files = trace_files(pid);
  fs::remove(stale);
  fs::remove(fresh);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, fresh);
}

}  // namespace
