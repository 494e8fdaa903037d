// sleep-jitter run for real with a few short samples. Timing is never
// asserted: only the shape of the output, the figures' agreement with each
// other, the messages and the exit statuses. Where real-time scheduling is
// refused, the runs that need it expect the refusal instead.

#include <limits.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"

namespace {

const std::string kProg = PROG_BIN;
const std::string kUsage =
    "Usage: sleep-jitter [-v] [-h] [-d DELAY (0-999999 usec)] [-l LOOPS]\n"
    "  -d   loop delay in micro sec. 0-999999\n"
    "  -l   loop counter\n"
    "  -h   display this help and exit\n"
    "  -v   verbose output\n"
    "  -H   histogram of the latencies in usec up to MAX, and percentiles\n";
const std::string kRefused =
    "perror: Operation not permitted\nFailed to set realtime scheduling.\n";

child_result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {kProg};
  argv.insert(argv.end(), args.begin(), args.end());
  child_options options;
  options.env = env;
  return run_child(argv, options);
}

// True when this machine lets the program switch to real-time scheduling.
bool realtime_allowed() {
  static const bool allowed = run({"-l", "0"}).status == 0;
  return allowed;
}

// The environment that loads the clock shim with the given failures; the
// shim also pretends that real-time scheduling succeeds.
std::vector<std::string> shim_env(const std::string& failures) {
  return {std::string("LD_PRELOAD=") + CLOCK_SHIM, "KDL_CLOCK_FAIL=sched:*," + failures};
}

// One pass of verbose output: its sample lines and its report.
struct pass {
  std::vector<long> latencies;
  std::string report;
};

// Splits verbose or plain output into passes, checking every line's shape.
// Returns false (with a test failure) on any line out of place.
bool parse_passes(const std::string& out, std::vector<pass>* passes, std::string* header) {
  static const std::regex kSample("start:[0-9]+ end:[0-9]+ latency:(-?[0-9]+) us");
  static const std::regex kReport(
      "CLOCK_REALTIME(_HR)?: (min:-?[0-9]+ max:-?[0-9]+ avg:-?[0-9]+ \\(us\\)|no samples)");
  size_t at = 0;
  pass current;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << out.substr(at);
      return false;
    }
    std::string line = out.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, kSample)) {
      current.latencies.push_back(std::stol(m[1].str()));
    } else if (std::regex_match(line, kReport)) {
      current.report = line + "\n";
      passes->push_back(current);
      current = pass();
    } else if (passes->empty() && current.latencies.empty()) {
      *header += line + "\n";
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
      return false;
    }
  }
  return true;
}

// The report a pass's sample lines call for, computed here on its own.
std::string expected_report(const char* label, const std::vector<long>& latencies) {
  if (latencies.empty()) return std::string(label) + ": no samples\n";
  long min = INT_MAX, max = 0;
  int64_t total = 0;
  for (long l : latencies) {
    min = std::min(min, l);
    max = std::max(max, l);
    total += l;
  }
  return std::string(label) + ": min:" + std::to_string(min) + " max:" + std::to_string(max) +
         " avg:" + std::to_string(total / static_cast<int64_t>(latencies.size())) + " (us)\n";
}

// Checks verbose output: the header, `loops` samples in each pass unless
// listed in `samples`, and reports that agree with the samples.
void check_verbose(const std::string& out, unsigned loops, unsigned delay,
                   std::vector<size_t> samples = {}) {
  std::vector<pass> passes;
  std::string header;
  ASSERT_TRUE(parse_passes(out, &passes, &header));
  std::regex resolution(
      "CLOCK_REALTIME resolution = [0-9]+ = [0-9]+ us\n"
      "CLOCK_REALTIME_HR resolution = [0-9]+ = [0-9]+ us\n");
  std::string sleeping =
      "Sleeping " + std::to_string(loops) + " times for " + std::to_string(delay) + " usecs\n";
  ASSERT_GT(header.size(), sleeping.size());
  EXPECT_TRUE(std::regex_match(header.substr(0, header.size() - sleeping.size()), resolution))
      << header;
  EXPECT_EQ(header.substr(header.size() - sleeping.size()), sleeping);
  ASSERT_EQ(passes.size(), 2u);
  if (samples.empty()) samples = {loops, loops};
  const char* labels[2] = {"CLOCK_REALTIME_HR", "CLOCK_REALTIME"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(passes[i].latencies.size(), samples[i]);
    EXPECT_EQ(passes[i].report, expected_report(labels[i], passes[i].latencies));
  }
}

// Checks plain output: just the two reports.
void check_plain(const std::string& out) {
  std::vector<pass> passes;
  std::string header;
  ASSERT_TRUE(parse_passes(out, &passes, &header));
  EXPECT_EQ(header, "");
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].report.rfind("CLOCK_REALTIME_HR: min:", 0), 0u) << passes[0].report;
  EXPECT_EQ(passes[1].report.rfind("CLOCK_REALTIME: min:", 0), 0u) << passes[1].report;
  EXPECT_TRUE(passes[0].latencies.empty() && passes[1].latencies.empty());
}

TEST(SleepJitterTest, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, kUsage},
      {{"-v", "-help"}, kUsage},
      {{"-d", "1000000"}, "delay too large: 1000000\n" + kUsage},
      {{"-d", "-1"}, "delay too large: -1\n" + kUsage},
      {{"-d", "4294967295"}, "delay too large: 4294967295\n" + kUsage},
      {{"-delay", "2000000"}, "delay too large: 2000000\n" + kUsage},
      {{"-x"}, "unknown option '-x'\n" + kUsage},
      {{"-"}, "unknown option '-'\n" + kUsage},
      {{"--verbose"}, "unknown option '--verbose'\n" + kUsage},
      {{"-l", "3", "-d"}, "missing value for '-d'\n" + kUsage},
      {{"-l"}, "missing value for '-l'\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    child_result r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

// Numbers were read like atoi into 32 bits: "-d 4294967296" slept 0 us, "-l -1" took 4e9 samples.
TEST(SleepJitterTest, NumbersThatAreNotWholeOrInRangeAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-d", "4294967296"}, "delay too large: 4294967296\n" + kUsage},
      {{"-d", "99999999999999999999999"}, "delay too large: 99999999999999999999999\n" + kUsage},
      {{"-d", "-4294967295"}, "delay too large: -4294967295\n" + kUsage},
      {{"-d", "abc"}, "bad delay: abc\n" + kUsage},
      {{"-d", ""}, "bad delay: \n" + kUsage},
      {{"-d", "12us"}, "bad delay: 12us\n" + kUsage},
      {{"-d", "1.5"}, "bad delay: 1.5\n" + kUsage},
      {{"-d", " 5"}, "bad delay:  5\n" + kUsage},
      {{"-d", "+5"}, "bad delay: +5\n" + kUsage},
      {{"-l", "4294967296"}, "bad loop count: 4294967296\n" + kUsage},
      {{"-l", "4294967297"}, "bad loop count: 4294967297\n" + kUsage},
      {{"-l", "-1"}, "bad loop count: -1\n" + kUsage},
      {{"-l", "abc"}, "bad loop count: abc\n" + kUsage},
      {{"-l", ""}, "bad loop count: \n" + kUsage},
      {{"-l", "-"}, "bad loop count: -\n" + kUsage},
      {{"-l", "3x"}, "bad loop count: 3x\n" + kUsage},
      {{"-l", "0x10"}, "bad loop count: 0x10\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    child_result r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(SleepJitterTest, RunsOrReportsRefusal) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    unsigned loops, delay;
  };
  const Case cases[] = {
      {{}, false, 10, 1234},
      {{"-d", "999999", "-l", "1"}, false, 1, 999999},
      {{"-v", "-l", "3", "-d", "200"}, true, 3, 200},
      {{"-v", "-v", "-l", "2", "-d", "0"}, true, 2, 0},
      {{"words", "-verbose", "are", "-loops", "2", "skipped", "-d", "50"}, true, 2, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0] + "...");
    child_result r = run(c.args);
    if (!realtime_allowed()) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, kRefused);
      EXPECT_EQ(r.status, 1);
      continue;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (c.verbose) {
      check_verbose(r.out, c.loops, c.delay);
    } else {
      check_plain(r.out);
    }
  }
}

// A pass without samples once divided by zero.
TEST(SleepJitterTest, PassWithoutSamplesSaysSo) {
  child_result r = run({"-l", "0"}, shim_env(""));
  EXPECT_EQ(r.out, "CLOCK_REALTIME_HR: no samples\nCLOCK_REALTIME: no samples\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(SleepJitterTest, RefusedRealtimeScheduling) {
  // An unprivileged user without a real-time allowance is always refused.
  if (geteuid() != 0) {
    if (realtime_allowed()) GTEST_SKIP() << "real-time scheduling allowed to this user";
    child_result r = run({"-l", "1"});
    EXPECT_EQ(r.err, kRefused);
    EXPECT_EQ(r.status, 1);
    return;
  }
  child_options options;
  options.uid = 65534;
  options.before_exec = [] {
    struct rlimit none = {0, 0};
    return setrlimit(RLIMIT_RTPRIO, &none) == 0;
  };
  child_result r = run_child({kProg, "-v", "-l", "1"}, options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kRefused);
  EXPECT_EQ(r.status, 1);
}

TEST(SleepJitterTest, ClockFailures) {
  struct Case {
    const char* failures;
    std::string err;
    int status;
    std::vector<size_t> samples;  // per pass; empty: no passes run
  };
  const std::string einval = "perror: Invalid argument\n";
  const Case cases[] = {
      {"getres:1", einval + "Error getting CLOCK_REALTIME resolution\n", 1, {}},
      {"getres:2", einval + "Error getting CLOCK_REALTIME_HR resolution\n", 1, {}},
      // Calls 1 and 2 are the first sample's start and end.
      {"gettime:1", einval + "start failed.\n", 0, {1, 2}},
      {"gettime:2", einval + "end failed.\n", 0, {1, 2}},
      {"gettime:6", einval + "end failed.\n", 0, {2, 1}},
      {"nanosleep:2", einval + "clock_nanosleep failed.\n", 0, {1, 2}},
      {"nanosleep:*",
       [&] {
         std::string e;
         for (int i = 0; i < 4; ++i) e += einval + "clock_nanosleep failed.\n";
         return e;
       }(),
       0,
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    child_result r = run({"-v", "-l", "2", "-d", "10"}, shim_env(c.failures));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.samples.empty()) {
      // The first resolution line is written before the second query fails.
      const char* out = c.failures == std::string("getres:2")
                            ? "CLOCK_REALTIME resolution = [0-9]+ = [0-9]+ us\n"
                            : "";
      EXPECT_TRUE(std::regex_match(r.out, std::regex(out))) << r.out;
    } else {
      check_verbose(r.out, 2, 10, c.samples);
    }
  }
}

}  // namespace
