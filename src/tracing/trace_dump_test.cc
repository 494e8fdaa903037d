// trace-dump run as a program: exact output for a valid file, the fault and
// what came before it for a damaged one, and its usage and file errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_run.h"
#include "trace_builder.h"

namespace {

using trace_test::build_subbuffer;

// Runs the built trace-dump program as a child process, with TRACE_DUMP_BIN placed first as the
// program path, and gives back its exit status, standard output and standard error as whole
// strings.
class TraceDumpTest : public ::testing::Test {
 protected:
  child_result run_dump(std::vector<std::string> args) {
    args.insert(args.begin(), TRACE_DUMP_BIN);
    return run_child(args);
  }

  // Holds the trace files that the tests write and pass to the program.
  temp_dir dir_;
};

// Must match the program's usage text byte for byte, because the usage cases compare standard
// error exactly.
const char kUsage[] =
    "usage: trace-dump FILE\n"
    "       trace-dump --json [--exe PROGRAM] FILE...\n"
    "       trace-dump --html OUT.html [--exe PROGRAM] FILE...\n"
    "Checks a fast-trace file (sub-buffer headers, sizes, unused counts, times,\n"
    "event records) and prints every sub-buffer and event: time, facility,\n"
    "event, payload size and payload in hexadecimal, 4 bytes a group.\n"
    "--json writes the events of the files (one thread each, ids from the file\n"
    "names) to standard output in the Trace Event Format: function entries and\n"
    "exits (event ids 3 and 4 with 8 bytes) as nested slices, other events as\n"
    "instants. --html writes a page with a timeline per thread, the functions\n"
    "by total time and the file checks. --exe names the functions from\n"
    "PROGRAM's symbol table.\n"
    "Exit status: 0 valid, 1 invalid or unreadable, 2 usage.\n";

// Sub-buffer 0 uses 140 bytes: the 106-byte header, 2 padding bytes to reach 108, 12 + 8 for the
// first event and 12 for the second, so unused is 1048576 - 140 = 1048436. The time 0x80000000 is
// stored sign-extended and prints as 18446744071562067968. Payload bytes print in file order, so
// 'H' 'i' 0 0 gives 48690000.
TEST_F(TraceDumpTest, PrintsEverySubbufferAndEvent) {
  const std::string path = dir_.write_file(
      "trace",
      build_subbuffer(100, 200,
                      {{100, 32, 3, {0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4}}, {150, 32, 4, {}}}) +
          build_subbuffer(0x80000000u, 0x80000001u, {{0x80000000u, 0, 0, {'H', 'i', 0, 0}}}));
  const child_result r = run_dump({path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "sub-buffer 0: begin 100, end 200, unused 1048436\n"
            "  100 facility 32 event 3 size 8 10203040 01020304\n"
            "  150 facility 32 event 4 size 0\n"
            "sub-buffer 1: begin 18446744071562067968, end 18446744071562067969, unused 1048452\n"
            "  18446744071562067968 facility 0 event 0 size 4 48690000\n"
            "2 sub-buffers, 3 events\n");
}

TEST_F(TraceDumpTest, DamagedFileShowsWhatCameBeforeTheFault) {
  std::string data = build_subbuffer(100, 200, {{100, 1, 1, {1, 1, 1, 1}}}) +
                     build_subbuffer(300, 400, {{300, 1, 2, {2, 2, 2, 2}}, {310, 1, 3, {}}});
  // In sub-buffer 1 the second event header starts at 124 (108 + 12 + 4). Byte 10 of an event
  // header is the low byte of its payload size, so the fault is reported at file offset 1048576 +
  // 124 = 1048700.
  data[trace_test::kSubbufferSize + 124 + 10] = 3;  // second event: size 3
  const std::string path = dir_.write_file("trace", data);
  const child_result r = run_dump({path});
  EXPECT_EQ(r.status, 1);
  // The damaged sub-buffer and its first, valid event are still printed before the fault goes to
  // standard error.
  EXPECT_EQ(r.out,
            "sub-buffer 0: begin 100, end 200, unused 1048452\n"
            "  100 facility 1 event 1 size 4 01010101\n"
            "sub-buffer 1: begin 300, end 400, unused 1048440\n"
            "  300 facility 1 event 2 size 4 02020202\n");
  EXPECT_EQ(r.err, "trace-dump: " + path +
                       ": sub-buffer 1: event at offset 1048700: payload size 3 is not a "
                       "multiple of 4\n");
}

TEST_F(TraceDumpTest, UsageAndFileErrors) {
  const std::string missing = dir_.path() + "/missing";
  const std::string empty = dir_.write_file("trace", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Wrong argument counts give the usage alone, and an option in the one-file form is named first.
  // File faults give status 1 with the path before the reason. No case writes to standard output.
  const Case cases[] = {
      {{}, 2, kUsage},
      {{"a", "b"}, 2, kUsage},
      // A misspelt option was answered with the usage alone, naming nothing.
      {{"--bogus"}, 2, std::string("trace-dump: unknown option --bogus\n") + kUsage},
      {{"-x", "a"}, 2, std::string("trace-dump: unknown option -x\n") + kUsage},
      {{missing}, 1, "trace-dump: " + missing + ": No such file or directory\n"},
      {{empty}, 1, "trace-dump: " + empty + ": the file holds no sub-buffer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const child_result r = run_dump(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
