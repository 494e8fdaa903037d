#include "function_stats.h"

#include <algorithm>
#include <map>

namespace trace_view {
namespace {

void AddTrack(const ThreadTrack& track, std::map<uint32_t, FunctionStats>* stats) {
  // Slices come in order of entry, so the open slice at each depth is the
  // last one seen at that depth: the chain of callers of the next slice.
  std::vector<size_t> callers;
  std::vector<int64_t> in_callees(track.slices.size(), 0);
  for (size_t i = 0; i < track.slices.size(); ++i) {
    const Slice& slice = track.slices[i];
    callers.resize(slice.depth);
    const int64_t duration = slice.end - slice.begin;
    bool recursive = false;
    for (size_t caller : callers) recursive |= track.slices[caller].function == slice.function;
    if (!callers.empty()) in_callees[callers.back()] += duration;
    FunctionStats& s = (*stats)[slice.function];
    s.function = slice.function;
    ++s.calls;
    if (!recursive) s.total += duration;
    callers.push_back(i);
  }
  for (size_t i = 0; i < track.slices.size(); ++i) {
    const Slice& slice = track.slices[i];
    (*stats)[slice.function].self += slice.end - slice.begin - in_callees[i];
  }
}

}  // namespace

std::vector<FunctionStats> TopFunctions(const std::vector<ThreadTrack>& tracks, size_t limit) {
  std::map<uint32_t, FunctionStats> by_function;
  for (const auto& track : tracks) AddTrack(track, &by_function);
  std::vector<FunctionStats> top;
  for (const auto& [function, s] : by_function) top.push_back(s);
  std::sort(top.begin(), top.end(), [](const FunctionStats& a, const FunctionStats& b) {
    if (a.total != b.total) return a.total > b.total;
    if (a.calls != b.calls) return a.calls > b.calls;
    return a.function < b.function;
  });
  if (top.size() > limit) top.resize(limit);
  return top;
}

}  // namespace trace_view
