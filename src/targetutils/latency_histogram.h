// The histogram of sleep-jitter's latencies (-H MAX): one-microsecond
// buckets from 0 to MAX, a bucket for the latencies over MAX, and the 99th
// and 99.9th percentiles, exact over all samples.
#ifndef KDL_TARGETUTILS_LATENCY_HISTOGRAM_H_
#define KDL_TARGETUTILS_LATENCY_HISTOGRAM_H_

#include <string>
#include <vector>

// The largest MAX accepted: a latency of a second or more is beyond any
// sleep-jitter measures (delays are under a second).
constexpr unsigned kHistogramMaxLimit = 1000000;

// Reads MAX: decimal digits only, 1 to kHistogramMaxLimit. Returns false
// for anything else.
bool parse_histogram_max(const char* text, unsigned* max);

class latency_histogram {
 public:
  explicit latency_histogram(unsigned max);

  void add(long latency);

  unsigned long count() const { return count_; }

  // The smallest latency that at least `per_mille` thousandths of the
  // samples do not exceed (nearest rank). REQUIRES: count() > 0.
  long percentile(unsigned per_mille) const;

  // "LABEL: p99:P99 p99.9:P999 (us)\n" (nothing when there are no samples),
  // then two empty lines, a "#" comment naming the columns, a row
  // "LATENCY COUNT" per bucket 0..MAX and "MAX+1 COUNT" for the latencies
  // over MAX, and two empty lines: a data block that gnuplot selects with
  // "index". Latencies below 0 (the clock was set back) add a row "-1 COUNT"
  // before the others when there are any.
  std::string report(const char* label) const;

 private:
  unsigned max_;
  std::vector<unsigned long> buckets_;  // 0..max_, then the overflow
  std::vector<long> outside_;           // the samples below 0 or over max_
  unsigned long count_ = 0;
  unsigned long below_zero_ = 0;
};

#endif  // KDL_TARGETUTILS_LATENCY_HISTOGRAM_H_
