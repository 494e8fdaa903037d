// The events of several fast-trace files on one time line: one track per
// traced thread (ids from the file names), times made monotonic across the
// wrap of the 32-bit time stamps, and function entries and exits of
// function-trace paired into nested slices. The JSON and HTML writers of
// trace-dump draw from this.
#ifndef KDL_TRACING_TRACE_TIMELINE_H_
#define KDL_TRACING_TRACE_TIMELINE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace_file.h"

namespace trace_view {

// Event ids of function-trace's entry and exit events (8-byte payload:
// function address, call site).
constexpr uint8_t kFunctionEnterEvent = 3;
constexpr uint8_t kFunctionExitEvent = 4;

// What a trace file's name says: "process-TID.PID.TIME".
struct file_ids {
  long tid = 0;
  long pid = 0;
};

// Reads the ids from the last component of `path`. Returns false when the
// name does not have that shape.
bool parse_trace_file_name(const std::string& path, file_ids* ids);

enum class event_role {
  kInstant,     // any event that is not part of a slice
  kSliceBegin,  // function entry; `slice` indexes thread_track::slices
  kSliceEnd,    // function exit that closes the innermost open slice
};

struct timed_event {
  int64_t time = 0;                           // nanoseconds from the earliest time of all tracks
  const trace_file::event_record* record = nullptr;  // owned by thread_track::subbuffers
  event_role role = event_role::kInstant;
  int slice = -1;
};

struct function_slice {
  uint32_t function = 0;   // the address as recorded (low 32 bits)
  uint32_t call_site = 0;  // of the entry
  int64_t begin = 0;
  int64_t end = 0;  // the track's last event when the slice never closed
  int depth = 0;    // 0 for the outermost
  bool closed = false;
};

struct thread_track {
  std::string path;
  file_ids ids;
  std::vector<trace_file::subbuffer_record> subbuffers;  // what checked out
  std::string fault;               // "" when the whole file checked out, else what is wrong
  std::vector<timed_event> events;     // file order
  std::vector<function_slice> slices;  // in order of entry
  int64_t end = 0;                 // time of the last event
};

// True for a function-trace entry or exit record.
bool is_function_event(const trace_file::event_record& event);
// The two 32-bit words of a function event's payload (address, call site).
uint32_t payload_word(const trace_file::event_record& event, size_t index);

// Reads every file in `paths` into *tracks, in the order given. A file that
// cannot be opened or is damaged keeps what was good before the fault and
// has `fault` set; a file whose name is not a trace file name is given
// process 0 and its position from 1 as thread.
// Returns false when any file had a fault.
bool load_tracks(const std::vector<std::string>& paths, std::vector<thread_track>* tracks);

// Puts the 32-bit time stamps of `tracks` on one 64-bit time line and pairs
// function entries and exits. Each file's times are unwrapped in file order
// (the monotonic clock never runs backwards within a thread); the first time
// of each file is placed within ±2.1 s of the first file's, which holds for
// threads of one run. A pause of more than 4.29 s without any event or
// sub-buffer switch in a thread cannot be seen and shortens the line.
void build_timeline(std::vector<thread_track>* tracks);

}  // namespace trace_view

#endif  // KDL_TRACING_TRACE_TIMELINE_H_
