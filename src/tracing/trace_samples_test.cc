// The three trace sample programs run for real: their exact texts, the
// trace files of the two fast-trace samples decoded and counted, and the
// kernel events of the slow one read back from the tracer stand-in's log.
// They share the fixed trace directory and run one at a time.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fast_trace.h"
#include "kernel_tracer.h"
#include "test_files.h"
#include "trace_file.h"
#include "trace_test_util.h"

namespace {

namespace fs = std::filesystem;
using trace_file::subbuffer_record;
using trace_test::traced_run;

// The stand-in gives the first user facility this id.
constexpr uint8_t kUserGeneric = KERNEL_TRACER_FIRST_USER_FACILITY;
constexpr char kHello[] = "Hello world! Have a nice day.";
constexpr char kFast[] = "Running fast!";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The thread id printed in "thread N, thread id : T, pid P", after checking
// the line's shape and pid; -1 when the line does not match.
long thread_line(const std::string& line, int number, long pid) {
  long tid = -1, printed_pid = -1;
  char extra = 0;
  const std::string format = "thread " + std::to_string(number) + ", thread id : %ld, pid %ld%c";
  if (std::sscanf(line.c_str(), format.c_str(), &tid, &printed_pid, &extra) != 2) return -1;
  return printed_pid == pid ? tid : -1;
}

// Finds the lines of threads 1 and 2 among `lines` (in either order).
std::vector<long> thread_ids(const std::vector<std::string>& lines, long pid) {
  std::vector<long> tids;
  for (int number : {1, 2}) {
    long tid = -1;
    for (const auto& line : lines) {
      if (tid < 0) tid = thread_line(line, number, pid);
    }
    EXPECT_GT(tid, 0) << "no line for thread " << number;
    tids.push_back(tid);
  }
  return tids;
}

void expect_string_events(const std::vector<subbuffer_record>& subbuffers, const char* text,
                          uint16_t payload_size, size_t* count) {
  const size_t length = std::strlen(text) + 1;
  for (const auto& s : subbuffers) {
    for (size_t i = 0; i < s.events.size(); ++i) {
      const auto& e = s.events[i];
      ASSERT_EQ(e.facility_id, kUserGeneric);
      ASSERT_EQ(e.event_id, 0);
      ASSERT_EQ(e.payload_size, payload_size);
      ASSERT_EQ(std::memcmp(e.payload.data(), text, length), 0) << "event at " << e.offset;
      // Records follow each other without padding: 12 + payload bytes.
      if (i != 0) {
        ASSERT_EQ(e.offset - s.events[i - 1].offset, 12u + payload_size);
      }
    }
    *count += s.events.size();
  }
}

class TraceSamplesTest : public trace_test::traced_program_test {
 protected:
  void SetUp() override { log_ = dir() + "/tracer.log"; }

  traced_run run_sample(const char* program, trace_test::run_options options = {}) {
    options.env.push_back(std::string(KERNEL_TRACER_LOG_ENV) + "=" + log_);
    return run_program({program}, options);
  }

  // The stand-in's log, line by line.
  std::vector<std::string> log_lines() const { return split_lines(read_file(log_)); }

  // The registration the facility loader library made.
  void expect_registered() const {
    const auto log = log_lines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind("register name=user_generic checksum=0xb1865e44 id=32 description=", 0),
              0u)
        << log[0];
  }

  std::string log_;
};

TEST_F(TraceSamplesTest, ThreadFastSampleLeavesOneFilePerThread) {
  const traced_run run = run_sample(THREAD_FAST_SAMPLE);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Every thread's writer process (the main thread's too) ends cleanly.
  EXPECT_EQ(run.writer_status.size(), 3u);
  for (int status : run.writer_status) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto lines = split_lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  const std::string pid = std::to_string(run.pid);
  EXPECT_EQ(lines[0], "Will trace the following string : Hello world! Have a nice day.");
  EXPECT_EQ(lines[1], "It will stop automatically.");
  EXPECT_EQ(lines[2], "See the result file in /tmp/ltt-usertrace.");
  EXPECT_EQ(lines[3], "thread main, thread id : " + pid + ", pid " + pid);
  const auto tids = thread_ids({lines.begin() + 4, lines.end()}, run.pid);
  expect_registered();

  const auto files = trace_test::trace_files(run.pid);
  ASSERT_EQ(files.size(), 2u);
  for (long tid : tids) {
    SCOPED_TRACE("thread " + std::to_string(tid));
    ASSERT_EQ(files.count(tid), 1u);
    const std::string& path = files.at(tid);
    const auto subbuffers = trace_test::decode_trace(path);
    EXPECT_EQ(fs::file_size(path), subbuffers.size() * LTT_SUBBUFFER_SIZE);
    size_t count = 0;
    expect_string_events(subbuffers, kHello, 32, &count);
    EXPECT_EQ(count, 100000u);
  }
}

TEST_F(TraceSamplesTest, HighspeedSampleStoppedByItsPidLeavesCompleteSubbuffers) {
  trace_test::run_options options;
  // Stopped once two sub-buffers are in its file, like CTRL-C would.
  options.ready = [](long pid) {
    for (const auto& [tid, path] : trace_test::trace_files(pid)) {
      std::error_code ec;
      if (fs::file_size(path, ec) >= 2 * LTT_SUBBUFFER_SIZE) return true;
    }
    return false;
  };
  options.stop_signal = SIGINT;
  const traced_run run = run_sample(HIGHSPEED_SAMPLE, options);
  EXPECT_TRUE(run.stopped);
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT) << run.status;
  EXPECT_EQ(run.out,
            "Will trace the following string : Running fast! in an infinite loop.\n"
            "Abort with CTRL-C or it will quickly fill up your disk.\n"
            "See the result file in /tmp/ltt-usertrace.\n");
  EXPECT_EQ(run.err, "");
  // Its writer process noticed the end, wrote what was complete and left.
  ASSERT_EQ(run.writer_status.size(), 1u);
  EXPECT_TRUE(WIFEXITED(run.writer_status[0]) && WEXITSTATUS(run.writer_status[0]) == 0);
  expect_registered();

  const auto files = trace_test::trace_files(run.pid);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files.count(run.pid), 1u);
  const std::string& path = files.at(run.pid);
  const auto size = fs::file_size(path);
  EXPECT_EQ(size % LTT_SUBBUFFER_SIZE, 0u);
  EXPECT_GE(size, 2 * LTT_SUBBUFFER_SIZE);
  // Decoding checks every sub-buffer: closed, its records whole up to its
  // unused tail.
  const auto subbuffers = trace_test::decode_trace(path);
  EXPECT_EQ(subbuffers.size() * LTT_SUBBUFFER_SIZE, size);
  size_t count = 0;
  expect_string_events(subbuffers, kFast, 16, &count);
  EXPECT_GT(count, 0u);
}

TEST_F(TraceSamplesTest, ThreadSlowSampleLogsThroughTheKernelAndWritesNoFile) {
  const fs::path cwd = fs::path(dir()) / "cwd";
  fs::create_directory(cwd);
  trace_test::run_options options;
  options.cwd = cwd;
  // Stopped once both threads have logged.
  options.ready = [this](long) {
    const auto log = log_lines();
    return std::count_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.rfind("event ", 0) == 0; }) >= 2;
  };
  const traced_run run = run_sample(THREAD_SLOW_SAMPLE, options);
  EXPECT_TRUE(run.stopped);
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT) << run.status;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.writer_status.empty());

  const auto lines = split_lines(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out;
  const std::string pid = std::to_string(run.pid);
  EXPECT_EQ(lines[0], "Will trace the following string : Hello world! Have a nice day.");
  EXPECT_EQ(lines[1], "Press CTRL-C to stop.");
  EXPECT_EQ(lines[2], "No file is created with this example : it logs through a kernel");
  EXPECT_EQ(lines[3], "system call. See the trace control command to start tracing.");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "thread main, thread id : " + pid + ", pid " + pid);
  const auto tids = thread_ids({lines.begin() + 6, lines.end()}, run.pid);
  EXPECT_NE(tids[0], tids[1]);

  // The events reached the kernel: the string, its zero and two more bytes.
  expect_registered();
  uint8_t payload[32] = {};
  std::memcpy(payload, kHello, sizeof kHello);
  const std::string event =
      "event facility=32 event=0 length=32 data=" + trace_test::hex_bytes(payload, 32);
  const auto log = log_lines();
  size_t events = 0;
  for (size_t i = 1; i < log.size(); ++i, ++events) EXPECT_EQ(log[i], event);
  EXPECT_GE(events, 2u);

  // Nothing in the file system: not where it ran, not in the trace directory.
  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_TRUE(trace_test::trace_files(run.pid).empty());
}

}  // namespace
