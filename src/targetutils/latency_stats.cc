/*
 * Computes each sleep's wake-up lateness in microseconds and folds it into running minimum,
 * maximum, total and count; latency_report turns those into one summary line.
 */
#include "latency_stats.h"

#include <inttypes.h>
#include <stdio.h>

long latency_us(const timespec& start, const timespec& end, const timespec& requested) {
  long seconds = static_cast<long>(end.tv_sec - start.tv_sec - requested.tv_sec);
  long nanoseconds = end.tv_nsec - start.tv_nsec - requested.tv_nsec;
  // For start 1.999999, end 2.001235 and requested 0.001234 seconds, the terms are 1 second and
  // -999998000 ns, giving 1000000 - 999998 = 2.
  return seconds * 1000000 + nanoseconds / 1000;
}

void latency_add(latency_stats* stats, long latency) {
  // Since max starts at 0, a pass with only early samples reports a maximum of 0.
  if (latency < stats->min) stats->min = static_cast<int>(latency);
  if (latency > stats->max) stats->max = static_cast<int>(latency);
  stats->total += latency;
  ++stats->count;
}

std::string latency_report(const char* label, const latency_stats& stats) {
  char line[160];
  if (stats.count == 0) {
    snprintf(line, sizeof line, "%s: no samples\n", label);
  } else {
    // The integer division truncates toward zero, so a total of -9 over 2 samples gives -4.
    int64_t average = stats.total / static_cast<int64_t>(stats.count);
    snprintf(line, sizeof line, "%s: min:%ld max:%ld avg:%lld (us)\n", label,
             static_cast<long>(stats.min), static_cast<long>(stats.max),
             static_cast<long long>(average));
  }
  return line;
}
