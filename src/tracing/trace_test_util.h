// Running traced programs in tests: output captured in files, the program
// and every writer process it leaves behind waited for (this process becomes
// a child subreaper, so orphaned writers come back to it), and the trace
// files of a process found and removed.
#ifndef KDL_TRACING_TRACE_TEST_UTIL_H_
#define KDL_TRACING_TRACE_TEST_UTIL_H_

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "trace_file.h"

namespace trace_test {

struct TracedRun {
  int status = -1;                 // wait status of the program
  long pid = 0;                    // its process id
  std::string out;                 // its standard output
  std::string err;                 // its standard error
  std::vector<int> writer_status;  // wait statuses of the descendants reaped after it
  bool killed = false;             // something outlived the deadline and was killed
  bool stopped = false;            // the program was sent RunOptions::stop_signal
};

struct RunOptions {
  std::vector<std::string> env;  // added to the environment ("NAME=VALUE")
  std::string cwd;               // the program's working directory; "" for this one's
  // When set, polled while the program runs; once it returns true the
  // program (only it, by its process id) is sent `stop_signal`.
  std::function<bool(long pid)> ready;
  int stop_signal = SIGINT;
  int deadline_seconds = 30;
};

// Runs `argv` (argv[0] a path) with this process's environment less the
// kernel tracer stand-in's variable, plus `env` ("NAME=VALUE"), standard
// input on /dev/null. Waits for the program, then for all its descendants;
// whatever is still alive `deadline_seconds` after the start is killed and
// reported in `killed`. No process is left behind either way.
TracedRun RunTraced(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    int deadline_seconds = 30);

// RunTraced with more choices (see RunOptions). The program starts with
// every signal at its default action and none blocked, whatever this
// process ignores, so that a stop signal stops it.
TracedRun RunTracedWith(const std::vector<std::string>& argv, const RunOptions& options);

// The trace files of process `pid` in the trace directory, by thread id.
std::map<long, std::string> TraceFiles(long pid);

// Removes the trace files of process `pid`.
void RemoveTraceFiles(long pid);

// Reads and checks a trace file; fails the calling test on a fault.
std::vector<trace_file::Subbuffer> Decode(const std::string& path);

// The whole content of a file ("" when it cannot be read).
std::string ReadAll(const std::string& path);

// The value after "KEY " on the line starting with it in `text`, or "".
std::string Field(const std::string& text, const std::string& key);

}  // namespace trace_test

#endif  // KDL_TRACING_TRACE_TEST_UTIL_H_
