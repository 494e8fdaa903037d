/*
 * Parses the histogram limit and accumulates samples into one-microsecond buckets plus an overflow
 * bucket. Samples below zero or over the limit are also kept individually, so percentiles remain
 * exact.
 */
#include "latency_histogram.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

bool parse_histogram_max(const char* text, unsigned* max) {
  // strtoul would accept leading spaces and signs, so the first character must be a digit; an
  // empty string fails here too.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  // errno catches overflow, as with a 20-digit value.
  if (*end != '\0' || errno != 0 || value < 1 || value > kHistogramMaxLimit) return false;
  *max = static_cast<unsigned>(value);
  return true;
}

// The max+2 buckets are 0..max plus the overflow bucket.
latency_histogram::latency_histogram(unsigned max) : max_(max), buckets_(max + 2, 0) {}

void latency_histogram::add(long latency) {
  ++count_;
  if (latency < 0) {
    ++below_zero_;
    outside_.push_back(latency);
  } else if (latency > static_cast<long>(max_)) {
    ++buckets_[max_ + 1];
    outside_.push_back(latency);
  } else {
    ++buckets_[latency];
  }
}

long latency_histogram::percentile(unsigned per_mille) const {
  // Rank r (from 1) of the sample wanted: ceil(per_mille * count / 1000).
  const unsigned long long rank =
      (static_cast<unsigned long long>(per_mille) * count_ + 999) / 1000;
  std::vector<long> outside = outside_;
  // After sorting, negative samples come before the over-max ones, so the first below_zero_
  // entries are exactly those negatives.
  std::sort(outside.begin(), outside.end());
  unsigned long long seen = below_zero_;
  if (rank <= seen) return outside[rank - 1];
  for (unsigned latency = 0; latency <= max_; ++latency) {
    seen += buckets_[latency];
    if (rank <= seen) return latency;
  }
  // In the 7-sample test, seen reaches 5 and outside is {-2, 4, 9}, so the index is 1 + 2 - 1 = 2,
  // giving 9.
  return outside[below_zero_ + (rank - seen) - 1];
}

std::string latency_histogram::report(const char* label) const {
  char line[160];
  std::string text;
  if (count_ > 0) {
    snprintf(line, sizeof line, "%s: p99:%ld p99.9:%ld (us)\n", label, percentile(990),
             percentile(999));
    text += line;
  }
  snprintf(line, sizeof line,
           "\n\n# %s histogram: latency (us), samples; row %u counts the latencies over %u\n",
           label, max_ + 1, max_);
  text += line;
  if (below_zero_ > 0) {
    snprintf(line, sizeof line, "-1 %lu\n", below_zero_);
    text += line;
  }
  // The loop runs through max_ + 1, so the overflow row is included.
  for (unsigned latency = 0; latency <= max_ + 1; ++latency) {
    snprintf(line, sizeof line, "%u %lu\n", latency, buckets_[latency]);
    text += line;
  }
  return text + "\n\n";
}
