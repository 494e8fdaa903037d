// function-trace run for real: a program built with -finstrument-functions,
// linked with the shared library (facility registered through the kernel
// tracer stand-in, or not) or with the two objects, writes entry and exit
// events that the tests read back from its trace files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fast_trace.h"
#include "kernel_tracer.h"
#include "test_files.h"
#include "trace_file.h"
#include "trace_test_util.h"

namespace {

namespace fs = std::filesystem;
using trace_file::event_record;
using trace_test::field_after;

// The four payload bytes from `from` in hexadecimal (fewer where it ends).
std::string word_hex(const std::vector<uint8_t>& payload, size_t from) {
  const size_t start = std::min(from, payload.size());
  return trace_test::hex_bytes(payload.data() + start, std::min<size_t>(4, payload.size() - start));
}

// Every event is an entry (3) or exit (4) of `facility` with an 8-byte
// payload, and each exit leaves the function entered last, from the same
// call site.
void expect_balanced_calls(const std::vector<event_record>& events, int facility) {
  std::vector<std::vector<uint8_t>> open;
  for (const auto& e : events) {
    SCOPED_TRACE("event at offset " + std::to_string(e.offset));
    EXPECT_EQ(e.facility_id, facility);
    ASSERT_EQ(e.payload_size, 8);
    if (e.event_id == 3) {
      open.push_back(e.payload);
    } else {
      ASSERT_EQ(e.event_id, 4);
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(e.payload, open.back());
      open.pop_back();
    }
  }
  EXPECT_TRUE(open.empty());
}

class FunctionTraceTest : public trace_test::traced_program_test {};

TEST_F(FunctionTraceTest, EntryAndExitEventsCarryFunctionAndCallSite) {
  const std::string log = dir() + "/tracer.log";
  struct Case {
    const char* what;
    const char* program;
    bool tracer;   // the kernel tracer stand-in is loaded
    int facility;  // the id the events carry
  };
  const Case cases[] = {
      {"shared library, tracer present", INSTRUMENTED_PROGRAM, true,
       KERNEL_TRACER_FIRST_USER_FACILITY},
      {"shared library, registration fails", INSTRUMENTED_PROGRAM, false, 0},
      {"objects and a facility library", INSTRUMENTED_PROGRAM_OBJECTS, false, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env;
    if (c.tracer) env.push_back(std::string(KERNEL_TRACER_LOG_ENV) + "=" + log);
    const trace_test::traced_run run = run_with_env({c.program}, env);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.writer_status.size(), 2u);  // the main thread's and the second thread's
    for (int status : run.writer_status) EXPECT_TRUE(WIFEXITED(status) && !WEXITSTATUS(status));

    const std::string function = field_after(run.out, "function");
    const std::string site = field_after(run.out, "site");
    const long thread = std::stol(field_after(run.out, "thread"));
    const std::string thread_function = field_after(run.out, "thread function");
    EXPECT_EQ(field_after(run.out, "facility"), std::to_string(c.facility));

    const auto files = trace_test::trace_files(run.pid);
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files.count(run.pid), 1u);
    ASSERT_EQ(files.count(thread), 1u);

    // main: the call of traced_function is an entry directly followed by
    // its exit, both with the function and the call site.
    const auto main_events = trace_test::file_events(files.at(run.pid));
    expect_balanced_calls(main_events, c.facility);
    bool found = false;
    for (size_t i = 0; i + 1 < main_events.size(); ++i) {
      const event_record& entry = main_events[i];
      const event_record& exit = main_events[i + 1];
      if (entry.event_id == 3 && word_hex(entry.payload, 0) == function) {
        EXPECT_EQ(word_hex(entry.payload, 4), site);
        EXPECT_EQ(exit.event_id, 4);
        EXPECT_EQ(exit.payload, entry.payload);
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no entry event for " << function;

    // The new thread's first instrumented call set it up: its file starts
    // with that call's entry event.
    const auto thread_events = trace_test::file_events(files.at(thread));
    expect_balanced_calls(thread_events, c.facility);
    ASSERT_FALSE(thread_events.empty());
    EXPECT_EQ(thread_events[0].event_id, 3);
    EXPECT_EQ(word_hex(thread_events[0].payload, 0), thread_function);
    EXPECT_EQ(thread_events.size(), 4u);  // thread_main and traced_function, in and out
  }
  // Registration went through the stand-in, once, with the facility's
  // description byte for byte.
  EXPECT_EQ(read_file(log),
            "register name=user_generic checksum=0xb1865e44 id=32 description="
            "757365725f67656e657269630000000000000000000000000000000000000000"
            "0600000004000000445e86b104000000040000000400000004000000\n");
}

}  // namespace
