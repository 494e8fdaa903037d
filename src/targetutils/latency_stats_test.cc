// Latency arithmetic and pass reports of sleep-jitter.

#include "latency_stats.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Each case gives start, end and requested as {seconds, nanoseconds}.
TEST(LatencyStatsTest, LatencyOfOneSample) {
  struct Case {
    const char* name;
    timespec start, end, requested;
    long want;
  };
  // Early by 1.5 us gives -1500 ns, which truncates to -1; early by 0.5 us gives -500 ns, which
  // truncates to 0. With whole seconds requested, the seconds cancel (4 - 3 - 1 = 0) and 1000 ns
  // remain, giving 1.
  const Case cases[] = {
      {"on time", {1, 500000000}, {1, 501234000}, {0, 1234000}, 0},
      {"late by 56 us", {1, 500000000}, {1, 501290000}, {0, 1234000}, 56},
      {"fraction of a microsecond dropped", {1, 0}, {1, 1234999}, {0, 1234000}, 0},
      {"across a second boundary", {1, 999999000}, {2, 1235000}, {0, 1234000}, 2},
      {"early truncates toward zero", {5, 0}, {5, 1233500}, {0, 1234000}, 0},
      {"early by 1.5 us", {5, 0}, {5, 1232500}, {0, 1234000}, -1},
      {"whole seconds requested", {3, 0}, {4, 999999000}, {1, 999998000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latency_us(c.start, c.end, c.requested), c.want);
  }
}

TEST(LatencyStatsTest, Reports) {
  struct Case {
    const char* name;
    std::vector<long> samples;
    std::string want;
  };
  const Case cases[] = {
      {"no samples", {}, "X: no samples\n"},
      {"one sample", {56}, "X: min:56 max:56 avg:56 (us)\n"},
      {"average truncates", {3, 7, 4}, "X: min:3 max:7 avg:4 (us)\n"},
      {"a negative sample counts in the total", {3, 7, -2}, "X: min:-2 max:7 avg:2 (us)\n"},
      // The maximum starts at 0.
      {"only early samples", {-5}, "X: min:-5 max:0 avg:-5 (us)\n"},
      {"negative average truncates toward zero", {-4, -5}, "X: min:-5 max:0 avg:-4 (us)\n"},
      // Samples of a few seconds each would overflow a 32-bit total.
      {"total beyond 32 bits",
       {2000000000, 2000000000, 2000000000},
       "X: min:2000000000 max:2000000000 avg:2000000000 (us)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    latency_stats stats;
    for (long sample : c.samples) latency_add(&stats, sample);
    // Negative samples count toward the total too.
    EXPECT_EQ(stats.count, c.samples.size());
    EXPECT_EQ(latency_report("X", stats), c.want);
  }
}

// A pass whose sum was negative (a clock step backwards) printed an average of 1431654161.
TEST(LatencyStatsTest, NegativeSumGivesNegativeAverage) {
  latency_stats stats;
  // The total is -4813 over 3 samples, which truncates to -1604. The maximum stays at its starting
  // 0, and the minimum is -4000.
  for (long sample : {-4000, -600, -213}) latency_add(&stats, sample);
  EXPECT_EQ(latency_report("CLOCK_REALTIME", stats),
            "CLOCK_REALTIME: min:-4000 max:0 avg:-1604 (us)\n");
}

}  // namespace
