// sleep-jitter -H run for real: the histogram rows of each pass add up to
// the samples it took (the verbose sample lines), each row counts exactly
// the samples of its microsecond, the percentiles are those of the samples,
// gnuplot reads the blocks back, and a bad MAX is refused. The clock shim
// stands in for real-time scheduling where this user may not have it.

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"

namespace {

const std::string kProg = PROG_BIN;

child_result run(const std::vector<std::string>& args, const std::string& failures = "") {
  std::vector<std::string> argv = {kProg};
  argv.insert(argv.end(), args.begin(), args.end());
  child_options options;
  options.env = {std::string("LD_PRELOAD=") + CLOCK_SHIM, "KDL_CLOCK_FAIL=sched:*," + failures};
  return run_child(argv, options);
}

struct pass {
  std::vector<long> samples;           // from the verbose lines
  std::string percentiles;             // the "LABEL: p99:..." line
  std::map<long, unsigned long> rows;  // histogram rows
};

// Splits the output of "-v ... -H MAX" into passes.
std::vector<pass> parse(const std::string& out) {
  static const std::regex kSample("start:[0-9]+ end:[0-9]+ latency:(-?[0-9]+) us");
  static const std::regex kRow("(-?[0-9]+) ([0-9]+)");
  std::vector<pass> passes(1);
  std::istringstream in(out);
  bool in_rows = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kSample)) {
      passes.back().samples.push_back(std::stol(m[1]));
    } else if (line.find(": p99:") != std::string::npos) {
      passes.back().percentiles = line;
    } else if (line.rfind("# ", 0) == 0) {
      in_rows = true;
    } else if (in_rows && std::regex_match(line, m, kRow)) {
      passes.back().rows[std::stol(m[1])] = std::stoul(m[2]);
    } else if (in_rows && line.empty()) {
      in_rows = false;
      passes.emplace_back();
    }
  }
  while (!passes.empty() && passes.back().rows.empty()) passes.pop_back();
  return passes;
}

// Nearest-rank percentile of `samples` in thousandths.
long nearest_rank(std::vector<long> samples, unsigned per_mille) {
  std::sort(samples.begin(), samples.end());
  const size_t rank = (per_mille * samples.size() + 999) / 1000;
  return samples[rank - 1];
}

void expect_pass_matches_samples(const pass& p, const std::string& label, long max) {
  unsigned long total = 0;
  for (const auto& [latency, count] : p.rows) total += count;
  EXPECT_EQ(total, p.samples.size());
  for (long bucket = 0; bucket <= max + 1; ++bucket) {
    const auto expected = std::count_if(p.samples.begin(), p.samples.end(), [&](long s) {
      return bucket <= max ? s == bucket : s > max;
    });
    EXPECT_EQ(p.rows.at(bucket), static_cast<unsigned long>(expected)) << "bucket " << bucket;
  }
  EXPECT_EQ(p.percentiles, label + ": p99:" + std::to_string(nearest_rank(p.samples, 990)) +
                               " p99.9:" + std::to_string(nearest_rank(p.samples, 999)) + " (us)");
}

TEST(SleepJitterHistogramTest, RowsCountEverySampleTaken) {
  struct Case {
    const char* name;
    std::string failures;  // clock calls that fail: those samples are not taken
    size_t samples;        // per pass
  };
  const Case cases[] = {
      {"every sample", "", 60},
      {"two samples fail in the first pass", "gettime:5,nanosleep:9", 58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const child_result r = run({"-v", "-l", "60", "-d", "50", "-H", "40"}, c.failures);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<pass> passes = parse(r.out);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].samples.size(), c.samples);
    EXPECT_EQ(passes[1].samples.size(), 60u);
    expect_pass_matches_samples(passes[0], "CLOCK_REALTIME_HR", 40);
    expect_pass_matches_samples(passes[1], "CLOCK_REALTIME", 40);
  }
}

// gnuplot, the program the columns are made for, reads back each pass's
// block by its index and finds the rows printed.
TEST(SleepJitterHistogramTest, GnuplotReadsEachPassBlock) {
  temp_dir dir;
  const child_result r = run({"-l", "30", "-d", "50", "-H", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string data = dir.write_file("jitter.txt", r.out);
  const std::vector<pass> passes = parse(r.out);
  ASSERT_EQ(passes.size(), 2u);
  for (int block : {1, 3}) {
    SCOPED_TRACE(block);
    const std::string table = dir.path() + "/table.txt";
    const child_result g = run_child({"/usr/bin/gnuplot", "-e",
                                      "set table '" + table + "'; plot '" + data + "' index " +
                                          std::to_string(block) + " using 1:2 with points"});
    ASSERT_EQ(g.status, 0) << g.err;
    std::map<long, unsigned long> read;
    std::istringstream in(read_file(table));
    for (std::string line; std::getline(in, line);) {
      double x = 0, y = 0;
      char type = 0;
      if (std::sscanf(line.c_str(), " %lf %lf %c", &x, &y, &type) == 3)
        read[static_cast<long>(x)] = static_cast<unsigned long>(y);
    }
    EXPECT_EQ(read, passes[block / 2].rows);
  }
}

TEST(SleepJitterHistogramTest, BadMaxIsRefused) {
  const std::string usage_end =
      "  -H   histogram of the latencies in usec up to MAX, and percentiles\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-H", "0"}, "histogram limit must be 1 to 1000000: 0\n"},
      {{"-H", "1000001"}, "histogram limit must be 1 to 1000000: 1000001\n"},
      {{"-H", "ten"}, "histogram limit must be 1 to 1000000: ten\n"},
      {{"-H", "-5"}, "histogram limit must be 1 to 1000000: -5\n"},
      {{"-l", "3", "-H"}, "missing value for '-H'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const child_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    ASSERT_GE(r.err.size(), usage_end.size());
    EXPECT_EQ(r.err.substr(r.err.size() - usage_end.size()), usage_end);
  }
}

}  // namespace
