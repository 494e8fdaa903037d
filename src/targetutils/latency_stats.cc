#include "latency_stats.h"

#include <inttypes.h>
#include <stdio.h>

long latency_us(const timespec& start, const timespec& end, const timespec& requested) {
  long seconds = static_cast<long>(end.tv_sec - start.tv_sec - requested.tv_sec);
  long nanoseconds = end.tv_nsec - start.tv_nsec - requested.tv_nsec;
  return seconds * 1000000 + nanoseconds / 1000;
}

void latency_add(latency_stats* stats, long latency) {
  if (latency < stats->min) stats->min = static_cast<int>(latency);
  if (latency > stats->max) stats->max = static_cast<int>(latency);
  stats->total += static_cast<uint32_t>(latency);
  ++stats->count;
}

std::string latency_report(const char* label, const latency_stats& stats) {
  char line[160];
  if (stats.count == 0) {
    snprintf(line, sizeof line, "%s: no samples\n", label);
  } else {
    uint32_t average = stats.total / stats.count;
    // Printed as the unsigned number it is, the same where long has 32 bits.
    snprintf(line, sizeof line, "%s: min:%ld max:%ld avg:%" PRIu32 " (us)\n", label,
             static_cast<long>(stats.min), static_cast<long>(stats.max), average);
  }
  return line;
}
