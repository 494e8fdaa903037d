// sleep-jitter's histogram: buckets, the overflow and below-zero rows, exact
// percentiles by nearest rank, the MAX argument and the report's layout.

#include "latency_histogram.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(LatencyHistogramTest, ParsesMax) {
  struct Case {
    const char* text;
    bool ok;
    unsigned max;
  };
  const Case cases[] = {
      {"1", true, 1},
      {"250", true, 250},
      {"1000000", true, 1000000},
      {"0", false, 0},
      {"1000001", false, 0},
      {"-5", false, 0},
      {"", false, 0},
      {"12x", false, 0},
      {" 12", false, 0},
      {"+12", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned max = 0;
    EXPECT_EQ(parse_histogram_max(c.text, &max), c.ok);
    EXPECT_EQ(max, c.max);
  }
}

TEST(LatencyHistogramTest, ReportRowsAddUpToTheSamples) {
  latency_histogram h(3);
  for (long latency : {0, 2, 2, 3, 4, 9, -2}) h.add(latency);
  EXPECT_EQ(h.count(), 7u);
  EXPECT_EQ(h.report("PASS"),
            "PASS: p99:9 p99.9:9 (us)\n"
            "\n\n# PASS histogram: latency (us), samples; row 4 counts the latencies over 3\n"
            "-1 1\n0 1\n1 0\n2 2\n3 1\n4 2\n\n\n");
}

TEST(LatencyHistogramTest, NoSamplesGivesEmptyRowsWithoutPercentiles) {
  latency_histogram h(1);
  EXPECT_EQ(h.report("PASS"),
            "\n\n# PASS histogram: latency (us), samples; row 2 counts the latencies over 1\n"
            "0 0\n1 0\n2 0\n\n\n");
}

// Nearest rank: the smallest value that at least the share of samples do
// not exceed, whether it lies in a bucket, over MAX or below zero.
TEST(LatencyHistogramTest, PercentilesAreExact) {
  struct Case {
    const char* name;
    std::vector<long> samples;
    unsigned max;
    long p99, p999;
  };
  std::vector<long> hundred, thousand, over;
  for (long i = 1; i <= 100; ++i) hundred.push_back(i);
  for (long i = 1; i <= 1000; ++i) thousand.push_back(i);
  for (long i = 0; i < 1000; ++i) over.push_back(i < 995 ? 5 : 1000 + i);
  const Case cases[] = {
      {"one sample", {7}, 10, 7, 7},           {"1 to 100", hundred, 200, 99, 100},
      {"1 to 1000", thousand, 2000, 990, 999}, {"1 to 1000, MAX 10", thousand, 10, 990, 999},
      {"tail over MAX", over, 50, 5, 1998},    {"all below zero", {-3, -1, -2}, 5, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    latency_histogram h(c.max);
    for (long s : c.samples) h.add(s);
    EXPECT_EQ(h.percentile(990), c.p99);
    EXPECT_EQ(h.percentile(999), c.p999);
  }
}

}  // namespace
