// How traced programs end, run for real: exit() while threads trace, signals
// (the program's own, killall and pkill of its name), exec, a thread that
// dies inside the event writer or while it waits, a writer process that dies
// first, fork handlers of an instrumented program, and a program that reaps
// all its children. The committed events each thread counted are compared
// with what its file holds.
//
// The tests run in a private mount namespace with a memory file system on the
// trace directory, so that they see only their own trace files; where that
// is not permitted they use the real directory, one test program at a time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fast_trace.h"
#include "function_trace.h"
#include "sanitizers.h"
#include "test_files.h"
#include "trace_file.h"
#include "trace_test_util.h"

namespace {

namespace fs = std::filesystem;
using trace_file::event_record;
using trace_file::subbuffer_record;
using trace_test::field_after;
using trace_test::file_events;
using trace_test::first_word;
using trace_test::run_options;
using trace_test::trace_files;
using trace_test::traced_run;

constexpr uint8_t kFacility = 5;

// One slot of the counter file of traced_ending.c.
struct thread_counter {
  uint32_t tid;
  uint32_t started;
  uint32_t done;
  uint32_t dropped;
};

class FastTraceEndingTest : public trace_test::traced_program_test {
 protected:
  static void SetUpTestSuite() {
    private_directory_ = unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         (mkdir(LTT_TRACE_DIRECTORY, 01777) == 0 || errno == EEXIST) &&
                         mount("tmpfs", LTT_TRACE_DIRECTORY, "tmpfs", 0, "mode=1777") == 0;
    if (!private_directory_) std::fprintf(stderr, "note: using the shared trace directory\n");
  }

  std::string counter_path() const { return dir() + "/counters"; }

  std::vector<thread_counter> read_counters(size_t n) const {
    std::vector<thread_counter> counters(n);
    const std::string bytes = read_file(counter_path());
    if (bytes.size() >= n * sizeof(thread_counter))
      std::memcpy(counters.data(), bytes.data(), n * 16);
    return counters;
  }

  static bool private_directory_;
};

bool FastTraceEndingTest::private_directory_ = false;

// The file of the thread counted in `c` holds exactly its committed events:
// event 1 with sequence numbers 0, 1, ... and as many as returned, or one
// more when the thread died inside an event that had committed.
void expect_committed_events(const std::map<long, std::string>& files, const thread_counter& c) {
  SCOPED_TRACE("thread " + std::to_string(c.tid));
  ASSERT_EQ(files.count(c.tid), 1u);
  const std::vector<event_record> events = file_events(files.at(c.tid));
  for (uint32_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].facility_id, kFacility);
    ASSERT_EQ(events[i].event_id, 1);
    ASSERT_EQ(first_word(events[i]), i);
  }
  if (c.started == c.done + 1 && events.size() == c.done + 1u) return;
  EXPECT_EQ(events.size(), c.done) << "started " << c.started;
}

void expect_writers_ended_cleanly(const traced_run& run, size_t writers) {
  EXPECT_FALSE(run.killed);
  trace_test::expect_writers_exited(run, writers);
}

// A normal exit() while 4 threads traced lost the partial sub-buffer of most
// threads, and SIGKILL, Ctrl-C, killall and pkill of the program lost events
// too (killall and pkill also ended the writers).
TEST_F(FastTraceEndingTest, ProgramEndingWhileFourThreadsTraceLosesNoCommittedEvent) {
  // A program name of this run only, so that killall and pkill reach nothing
  // else on the machine.
  const fs::path program = fs::path(dir()) / ("ft-end-" + std::to_string(getpid()));
  fs::create_symlink(TRACED_ENDING, program);
  struct Case {
    const char* name;
    const char* mode;
    int signal;           // sent to the program alone; 0: none
    std::string command;  // run once the program is running
    int expected_signal;  // the program's end: 0 for exit status 0
  };
  const Case cases[] = {
      {"exit", "exit", 0, "", 0},
      {"SIGKILL", "wait", SIGKILL, "", SIGKILL},
      {"Ctrl-C", "wait", SIGINT, "", SIGINT},
      {"killall", "wait", 0, "killall -q " + program.filename().string(), SIGTERM},
      // The bracket keeps the pattern from matching the shell that runs it.
      {"pkill -f", "wait", 0, "pkill -f '" + dir() + "/[f]t-end-'", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.ready = [&](long) {
      // The program's standard output is captured elsewhere; the counters
      // say when every thread has written enough.
      const std::vector<thread_counter> counters = read_counters(4);
      for (const thread_counter& counter : counters)
        if (counter.done < 100000) return false;
      if (!c.command.empty()) {
        EXPECT_EQ(std::system(c.command.c_str()), 0) << c.command;
      }
      return true;
    };
    options.stop_signal = c.signal;
    fs::remove(counter_path());  // the last case's counts
    const traced_run run = run_program({program, "busy-threads", counter_path(), c.mode}, options);
    if (c.expected_signal == 0) {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.expected_signal)
          << run.status;
    }
    // The main thread's writer and one for each thread.
    expect_writers_ended_cleanly(run, 5);
    EXPECT_EQ(run.err, "");
    const auto files = trace_files(run.pid);
    EXPECT_EQ(files.size(), 4u);
    for (const thread_counter& counter : read_counters(4)) {
      EXPECT_GE(counter.done, 100000u);
      expect_committed_events(files, counter);
    }
  }
}

// A thread that died after reserving a record and before committing it kept
// its last sub-buffer incomplete, so that sub-buffer never reached the file.
TEST_F(FastTraceEndingTest, RecordReservedButNeverCommittedIsCutOffAndTheRestWritten) {
  // In the open sub-buffer; a switching event that died before closing the
  // old sub-buffer, or after closing it but before the new one's header.
  for (const char* where : {"inside", "before-close", "before-header"}) {
    SCOPED_TRACE(where);
    const traced_run run = run_program({TRACED_ENDING, "die-reserved", counter_path(), where});
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
    expect_writers_ended_cleanly(run, 1);
    EXPECT_EQ(run.err, "");
    const thread_counter counter = read_counters(1)[0];
    EXPECT_EQ(run.out, "events " + std::to_string(counter.done) + "\n");
    const auto files = trace_files(run.pid);
    ASSERT_EQ(files.size(), 1u);
    const std::vector<subbuffer_record> subbuffers = trace_test::decode_trace(files.at(run.pid));
    // The first, written while the thread lived, and the last, partly filled.
    EXPECT_EQ(subbuffers.size(), 2u);
    EXPECT_EQ(fs::file_size(files.at(run.pid)), 2 * LTT_SUBBUFFER_SIZE);
    expect_committed_events(files, counter);
    EXPECT_EQ(file_events(files.at(run.pid)).size(), 40000u);
  }
}

// A traced process that called exec kept its writer waiting until the new
// image ended.
TEST_F(FastTraceEndingTest, ExecOfTheTracedProcessFlushesAtOnce) {
  run_options options;
  long traced_pid = 0;
  // The program sleeps a minute after its exec: it is ended only once its
  // events are in the file.
  options.ready = [&](long pid) {
    traced_pid = pid;
    std::vector<subbuffer_record> subbuffers;
    std::string err;
    const auto files = trace_files(pid);
    if (files.size() != 1 || !trace_file::read_trace(files.begin()->second, &subbuffers, &err))
      return false;
    size_t events = 0;
    for (const subbuffer_record& s : subbuffers) events += s.events.size();
    return events == 30000;
  };
  options.stop_signal = SIGKILL;
  options.deadline_seconds = 50;
  const traced_run run = run_program({TRACED_ENDING, "exec", counter_path()}, options);
  EXPECT_TRUE(run.stopped) << "the file was not complete while the new image ran";
  expect_writers_ended_cleanly(run, 1);
  EXPECT_EQ(run.out, "events 30000\n");
  expect_committed_events(trace_files(run.pid), read_counters(1)[0]);
}

// A thread whose writer process was killed waited for ever for a free
// sub-buffer, with every signal blocked.
TEST_F(FastTraceEndingTest, DeadWriterMakesTheThreadDropAndCountItsEventsInsteadOfWaiting) {
  const traced_run run = run_program({TRACED_ENDING, "writer-killed", counter_path()});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  const thread_counter counter = read_counters(1)[0];
  EXPECT_EQ(counter.done + counter.dropped, 300000u);
  EXPECT_GT(counter.dropped, 0u);
  EXPECT_EQ(run.out, "written " + std::to_string(counter.done) + " dropped " +
                         std::to_string(counter.dropped) + " lost " +
                         std::to_string(counter.dropped) + "\n");
  ASSERT_EQ(run.writer_status.size(), 1u);
  EXPECT_TRUE(WIFSIGNALED(run.writer_status[0]) && WTERMSIG(run.writer_status[0]) == SIGKILL);
  EXPECT_TRUE(trace_files(run.pid).empty());
}

// A program that died while its thread waited for a free sub-buffer made its
// writer print "error in sem_destroy: Device or resource busy".
TEST_F(FastTraceEndingTest, ProgramDyingDuringTheWaitLeavesNoSemaphoreErrorAndNoEventLost) {
  const traced_run run = run_program({TRACED_ENDING, "die-waiting", counter_path()});
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
  expect_writers_ended_cleanly(run, 2);  // the writer and the helper child
  EXPECT_EQ(run.err, "");
  const thread_counter counter = read_counters(1)[0];
  EXPECT_EQ(run.out, "waiting yes events " + std::to_string(counter.done) + "\n");
  EXPECT_EQ(counter.started, counter.done + 1);  // the event that waited
  const auto files = trace_files(run.pid);
  const std::vector<event_record> events = file_events(files.at(run.pid));
  EXPECT_EQ(events.size(), counter.done);
  expect_committed_events(files, counter);
}

// A traced program that forked two children and looped on wait(NULL) never
// ended: its writer processes were its children too.
TEST_F(FastTraceEndingTest, ProgramReapingAllItsChildrenWithWaitFinishes) {
  const traced_run run = run_program({TRACED_ENDING, "wait-all", counter_path()});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  const long child1 = std::stol(field_after(run.out, "child"));
  const size_t second = run.out.find("child ", run.out.find("child ") + 1);
  ASSERT_NE(second, std::string::npos) << run.out;
  const long child2 = std::stol(run.out.substr(second + 6));
  remove_at_end(child1);
  remove_at_end(child2);
  EXPECT_NE(run.out.find("reaped 2 ECHILD\n"), std::string::npos) << run.out;
  expect_writers_ended_cleanly(run, 3);
  const std::vector<thread_counter> counters = read_counters(3);
  expect_committed_events(trace_files(run.pid), counters[0]);
  EXPECT_EQ(counters[0].done, 100u);
  for (int i : {1, 2}) {
    const long child = counters[i].tid;
    EXPECT_TRUE(child == child1 || child == child2) << child;
    expect_committed_events(trace_files(child), counters[i]);
    EXPECT_EQ(counters[i].done, 1000u);
  }
}

// ltt_usertrace_fast_cleanup() with no argument did not compile in C.
TEST_F(FastTraceEndingTest, CleanupCalledWithoutArgumentFromCAndCxxEndsTheTracing) {
  const traced_run c = run_program({TRACED_ENDING, "cleanup-no-arg", counter_path()});
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status;
  EXPECT_EQ(c.out, "area gone\n");
  expect_writers_ended_cleanly(c, 1);
  expect_committed_events(trace_files(c.pid), read_counters(1)[0]);
  EXPECT_EQ(read_counters(1)[0].done, 500u);

  const traced_run cxx = run_program({TRACED_CLEANUP_CXX});
  EXPECT_TRUE(WIFEXITED(cxx.status) && WEXITSTATUS(cxx.status) == 0) << cxx.status;
  EXPECT_EQ(cxx.out, "written 300 area gone\n");
  expect_writers_ended_cleanly(cxx, 1);
  const auto files = trace_files(cxx.pid);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(file_events(files.begin()->second).size(), 300u);
}

// The events of function `address` (8 hexadecimal digits as the program
// prints them) with event id `id` in `events`.
size_t count_calls(const std::vector<event_record>& events, const std::string& address,
                   uint8_t id) {
  size_t n = 0;
  for (const event_record& e : events) {
    if (e.event_id != id || e.payload.size() < 4) continue;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", e.payload[0], e.payload[1], e.payload[2],
                  e.payload[3]);
    n += address == hex;
  }
  return n;
}

// An instrumented program with a fork prepare handler crashed (thread set-up
// forked, the handler's event set the thread up again, without end); with a
// child handler every writer process forked another writer.
TEST_F(FastTraceEndingTest, InstrumentedForkHandlersRunOnlyForTheProgramsOwnFork) {
  const traced_run run = run_program({INSTRUMENTED_ATFORK});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.err;
  const long child = std::stol(field_after(run.out, "child"));
  remove_at_end(child);
  // The thread sanitizer's runtime must see every fork: there the library
  // forks with fork(), whose handlers then run for the worker's set-up too
  // (trace nothing, set nothing up).
  EXPECT_EQ(field_after(run.out, "prepare"),
            kThreadSanitizer ? "2 parent 2 child 0 status 0" : "1 parent 1 child 0 status 0");
  EXPECT_NE(run.out.find("child " + std::to_string(child) + " handler 1\n"), std::string::npos)
      << run.out;
  // The main thread's, the worker's and the child's writers: no more.
  expect_writers_ended_cleanly(run, 3);
  EXPECT_EQ(run.err, "");

  const auto parent_files = trace_files(run.pid);
  ASSERT_EQ(parent_files.size(), 2u);  // the main thread and the worker
  const std::vector<event_record> parent = file_events(parent_files.at(run.pid));
  const auto child_files = trace_files(child);
  ASSERT_EQ(child_files.size(), 1u);
  const std::vector<event_record> in_child = file_events(child_files.at(child));
  for (uint8_t id : {LTT_USER_GENERIC_FUNCTION_ENTRY, LTT_USER_GENERIC_FUNCTION_EXIT}) {
    SCOPED_TRACE(static_cast<int>(id));
    EXPECT_EQ(count_calls(parent, field_after(run.out, "on_prepare"), id), 1u);
    EXPECT_EQ(count_calls(parent, field_after(run.out, "on_parent"), id), 1u);
    EXPECT_EQ(count_calls(parent, field_after(run.out, "on_child"), id), 0u);
    EXPECT_EQ(count_calls(in_child, field_after(run.out, "on_child"), id), 1u);
    EXPECT_EQ(count_calls(in_child, field_after(run.out, "on_prepare"), id), 0u);
  }
}

}  // namespace
