// Which functions took the time: calls, total and self time per function
// over the slices of all tracks, for the table of the HTML view.
#ifndef KDL_TRACING_FUNCTION_STATS_H_
#define KDL_TRACING_FUNCTION_STATS_H_

#include <cstdint>
#include <vector>

#include "trace_timeline.h"

namespace trace_view {

struct function_stats {
  uint32_t function = 0;
  uint64_t calls = 0;
  int64_t total = 0;  // nanoseconds inside the function, its callees included;
                      // a recursive call inside itself is not counted twice
  int64_t self = 0;   // nanoseconds inside the function, its callees excluded
};

// The `limit` functions with the most total time, most first (ties: more
// calls first, then lower address). Slices that never closed count up to
// the last event of their track.
std::vector<function_stats> top_functions(const std::vector<thread_track>& tracks, size_t limit);

}  // namespace trace_view

#endif  // KDL_TRACING_FUNCTION_STATS_H_
