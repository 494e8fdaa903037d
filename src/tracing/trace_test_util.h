// Running traced programs in tests: output captured in files, the program
// and every writer process it leaves behind waited for (this process becomes
// a child subreaper, so orphaned writers come back to it), and the trace
// files of a process found and removed; a fixture that cleans up after
// them.
#ifndef KDL_TRACING_TRACE_TEST_UTIL_H_
#define KDL_TRACING_TRACE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_run.h"
#include "trace_file.h"

namespace trace_test {

struct traced_run {
  int status = -1;                 // wait status of the program
  long pid = 0;                    // its process id
  std::string out;                 // its standard output
  std::string err;                 // its standard error
  std::vector<int> writer_status;  // wait statuses of the descendants reaped after it
  bool killed = false;             // something outlived the deadline and was killed
  bool stopped = false;            // the program was sent run_options::stop_signal
};

struct run_options {
  std::vector<std::string> env;  // added to the environment ("NAME=VALUE")
  std::string cwd;               // the program's working directory; "" for this one's
  // When set, polled while the program runs; once it returns true the
  // program (only it, by its process id) is sent `stop_signal`.
  std::function<bool(long pid)> ready;
  int stop_signal = SIGINT;
  int deadline_seconds = kPatienceSeconds;
};

// Runs `argv` (argv[0] a path) with this process's environment less the
// kernel tracer stand-in's variable, plus `env` ("NAME=VALUE"), standard
// input on /dev/null. Waits for the program, then for all its descendants;
// whatever is still alive `deadline_seconds` after the start is killed and
// reported in `killed`. No process is left behind either way.
traced_run run_traced(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {},
                      int deadline_seconds = kPatienceSeconds);

// run_traced with more choices (see run_options). The program starts with
// every signal at its default action and none blocked, whatever this
// process ignores, so that a stop signal stops it.
traced_run run_traced_with(const std::vector<std::string>& argv, const run_options& options);

// The trace files of process `pid` in the trace directory, by thread id;
// files older than this test program, left by earlier runs, are not its.
std::map<long, std::string> trace_files(long pid);

// Removes the trace files of process `pid`.
void remove_trace_files(long pid);

// Reads and checks a trace file; fails the calling test on a fault.
std::vector<trace_file::subbuffer_record> decode_trace(const std::string& path);

// Every event of `subbuffers`, in file order.
std::vector<trace_file::event_record> all_events(
    const std::vector<trace_file::subbuffer_record>& subbuffers);

// Every event of the trace file at `path` (read as decode_trace() reads it).
std::vector<trace_file::event_record> file_events(const std::string& path);

// The first 32-bit word of the payload in this machine's byte order, as the
// test programs trace their sequence numbers; 0 for a shorter payload.
uint32_t first_word(const trace_file::event_record& event);

// `size` bytes at `data`, two lower-case hexadecimal digits a byte.
std::string hex_bytes(const void* data, size_t size);

// Exactly `writers` descendants were reaped after the program, and each
// exited with status 0.
void expect_writers_exited(const traced_run& run, size_t writers);

// The value after "KEY " on the line starting with it in `text`, or "".
std::string field_after(const std::string& text, const std::string& key);

// A fixture for tests that run traced programs: a temporary directory of the
// test's own, and the trace files of every process it ran or named removed
// when the test ends.
class traced_program_test : public ::testing::Test {
 protected:
  void TearDown() override;

  // run_traced_with(); the program's trace files go at the end.
  traced_run run_program(const std::vector<std::string>& argv, const run_options& options = {});
  // run_program() with `env` ("NAME=VALUE") added to the environment.
  traced_run run_with_env(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env);

  // The trace files of `pid` (a process a traced program made) go at the
  // end too.
  void remove_at_end(long pid) { pids_.push_back(pid); }

  // The temporary directory, removed with everything in it.
  const std::string& dir() const { return dir_.path(); }

 private:
  temp_dir dir_;
  std::vector<long> pids_;
};

}  // namespace trace_test

#endif  // KDL_TRACING_TRACE_TEST_UTIL_H_
