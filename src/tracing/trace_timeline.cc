// Building the common time line of several trace files.

#include "trace_timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace trace_view {
namespace {

// Follows one thread's 32-bit time stamps as a 64-bit count. Stamps come in
// file order, which is time order within a thread, so the step from one to
// the next is the unsigned 32-bit difference.
class time_unwrapper {
 public:
  // `first` is placed as near `reference` as a signed 32-bit step allows.
  time_unwrapper(int64_t reference, uint32_t first)
      : last_(first),
        now_(reference + static_cast<int32_t>(first - static_cast<uint32_t>(reference))) {}

  int64_t next(uint64_t stored) {
    const uint32_t t = static_cast<uint32_t>(stored);
    now_ += static_cast<uint32_t>(t - last_);
    last_ = t;
    return now_;
  }

 private:
  uint32_t last_;
  int64_t now_;
};

// The first time stamp of a file: its first sub-buffer's begin time.
bool first_stamp(const thread_track& track, uint32_t* stamp) {
  if (track.subbuffers.empty()) return false;
  *stamp = static_cast<uint32_t>(track.subbuffers.front().begin_time);
  return true;
}

void unwrap_track(int64_t reference, thread_track* track) {
  uint32_t first = 0;
  if (!first_stamp(*track, &first)) return;
  time_unwrapper clock(reference, first);
  for (const auto& subbuffer : track->subbuffers) {
    clock.next(subbuffer.begin_time);
    for (const auto& record : subbuffer.events) {
      timed_event event;
      event.time = clock.next(record.time);
      event.record = &record;
      track->events.push_back(event);
      track->end = event.time;
    }
    // A sub-buffer that stopped at the fault has no end time yet.
    if (subbuffer.end_time != 0) clock.next(subbuffer.end_time);
  }
}

// Entry opens a slice inside the innermost open one; an exit closes the
// innermost open slice when it leaves that same function. Any other exit
// (the trace began inside the function, or events were lost) stays an
// instant, so that slices always nest.
void pair_functions(thread_track* track) {
  std::vector<int> open;
  for (auto& event : track->events) {
    if (!is_function_event(*event.record)) continue;
    const uint32_t function = payload_word(*event.record, 0);
    if (event.record->event_id == kFunctionEnterEvent) {
      function_slice slice;
      slice.function = function;
      slice.call_site = payload_word(*event.record, 1);
      slice.begin = event.time;
      slice.depth = static_cast<int>(open.size());
      event.role = event_role::kSliceBegin;
      event.slice = static_cast<int>(track->slices.size());
      open.push_back(event.slice);
      track->slices.push_back(slice);
    } else if (!open.empty() && track->slices[open.back()].function == function) {
      function_slice& slice = track->slices[open.back()];
      slice.end = event.time;
      slice.closed = true;
      event.role = event_role::kSliceEnd;
      event.slice = open.back();
      open.pop_back();
    }
  }
  for (int index : open) track->slices[index].end = track->end;
}

}  // namespace

bool parse_trace_file_name(const std::string& path, file_ids* ids) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  unsigned long tid = 0, pid = 0;
  unsigned long long time = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "process-%lu.%lu.%llu%n", &tid, &pid, &time, &used) != 3 ||
      static_cast<size_t>(used) != name.size() || name.compare(0, 8, "process-") != 0)
    return false;
  ids->tid = static_cast<long>(tid);
  ids->pid = static_cast<long>(pid);
  return true;
}

bool is_function_event(const trace_file::event_record& event) {
  return (event.event_id == kFunctionEnterEvent || event.event_id == kFunctionExitEvent) &&
         event.payload_size == 8 && event.payload.size() == 8;
}

uint32_t payload_word(const trace_file::event_record& event, size_t index) {
  uint32_t word = 0;
  for (int i = 3; i >= 0; --i) word = (word << 8) | event.payload[index * 4 + i];
  return word;
}

bool load_tracks(const std::vector<std::string>& paths, std::vector<thread_track>* tracks) {
  bool all_good = true;
  for (const auto& path : paths) {
    thread_track track;
    track.path = path;
    if (!parse_trace_file_name(path, &track.ids))
      track.ids = {static_cast<long>(tracks->size()) + 1, 0};
    if (!trace_file::read_trace(path, &track.subbuffers, &track.fault)) {
      all_good = false;
      // The reader names the file first; the track has it already.
      if (track.fault.compare(0, path.size() + 2, path + ": ") == 0)
        track.fault.erase(0, path.size() + 2);
    }
    tracks->push_back(std::move(track));
  }
  return all_good;
}

void build_timeline(std::vector<thread_track>* tracks) {
  uint32_t reference = 0;
  bool have_reference = false;
  for (const auto& track : *tracks)
    if (!have_reference) have_reference = first_stamp(track, &reference);
  // Far from 0, so that unwrapped times of other threads stay positive
  // before the shift below.
  const int64_t origin = (int64_t{1} << 40) + reference;
  for (auto& track : *tracks) unwrap_track(origin, &track);

  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const auto& track : *tracks) {
    if (!track.events.empty()) earliest = std::min(earliest, track.events.front().time);
  }
  if (earliest == std::numeric_limits<int64_t>::max()) earliest = 0;
  for (auto& track : *tracks) {
    for (auto& event : track.events) event.time -= earliest;
    track.end = track.events.empty() ? 0 : std::max<int64_t>(track.end - earliest, 0);
    pair_functions(&track);
  }
}

}  // namespace trace_view
