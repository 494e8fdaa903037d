// Wake-up lateness of timed sleeps: one sample's latency and the minimum,
// maximum and average of a pass.
#ifndef KDL_TARGETUTILS_LATENCY_STATS_H_
#define KDL_TARGETUTILS_LATENCY_STATS_H_

#include <limits.h>
#include <stdint.h>
#include <time.h>

#include <string>

struct latency_stats {
  int min = INT_MAX;
  int max = 0;
  int64_t total = 0;  // signed: a clock stepped back makes samples, and sums, negative
  unsigned count = 0;
};

// How many microseconds the interval from `start` to `end` exceeded
// `requested`: whole seconds times 1000000 plus the nanosecond difference
// divided by 1000, truncated toward zero. Negative when it woke up early.
long latency_us(const timespec& start, const timespec& end, const timespec& requested);

// Counts one sample.
void latency_add(latency_stats* stats, long latency);

// "LABEL: min:MIN max:MAX avg:AVG (us)\n", the average being the signed
// 64-bit total divided by the count, truncated toward zero; for a pass
// without samples "LABEL: no samples\n", since no average exists.
std::string latency_report(const char* label, const latency_stats& stats);

#endif  // KDL_TARGETUTILS_LATENCY_STATS_H_
