/*
 * Counts calls, total time and self time per function over the slices of every thread track, and
 * keeps the functions with the most total time. add_track walks one track's slices in entry order
 * with a stack of open callers. It adds each slice's duration to its direct caller so a second
 * pass can subtract callee time. top_functions merges all tracks into one map keyed by function,
 * then sorts and truncates it.
 */
#include "function_stats.h"

#include <algorithm>
#include <map>

namespace trace_view {
namespace {

void add_track(const thread_track& track, std::map<uint32_t, function_stats>* stats) {
  // Slices come in order of entry, so the open slice at each depth is the
  // last one seen at that depth: the chain of callers of the next slice.
  std::vector<size_t> callers;
  // in_callees[i] sums the durations of slice i's direct children only, not deeper descendants.
  std::vector<int64_t> in_callees(track.slices.size(), 0);
  for (size_t i = 0; i < track.slices.size(); ++i) {
    const function_slice& slice = track.slices[i];
    callers.resize(slice.depth);
    const int64_t duration = slice.end - slice.begin;
    bool recursive = false;
    // For fib called inside fib, the inner call is counted but its time is not added to total, so
    // total covers the outermost call alone.
    for (size_t caller : callers) recursive |= track.slices[caller].function == slice.function;
    if (!callers.empty()) in_callees[callers.back()] += duration;
    function_stats& s = (*stats)[slice.function];
    s.function = slice.function;
    ++s.calls;
    if (!recursive) s.total += duration;
    callers.push_back(i);
  }
  for (size_t i = 0; i < track.slices.size(); ++i) {
    const function_slice& slice = track.slices[i];
    (*stats)[slice.function].self += slice.end - slice.begin - in_callees[i];
  }
}

}  // namespace

std::vector<function_stats> top_functions(const std::vector<thread_track>& tracks, size_t limit) {
  std::map<uint32_t, function_stats> by_function;
  for (const auto& track : tracks) add_track(track, &by_function);
  std::vector<function_stats> top;
  for (const auto& [function, s] : by_function) top.push_back(s);
  std::sort(top.begin(), top.end(), [](const function_stats& a, const function_stats& b) {
    if (a.total != b.total) return a.total > b.total;
    if (a.calls != b.calls) return a.calls > b.calls;
    return a.function < b.function;
  });
  // A limit of 0 returns an empty vector.
  if (top.size() > limit) top.resize(limit);
  return top;
}

}  // namespace trace_view
