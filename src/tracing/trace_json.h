// Writes trace tracks in the Trace Event Format (JSON) that trace viewers
// open: a process and thread name per track, function slices as "B"/"E"
// pairs, every other record as an instant ("i") with its facility, event id
// and payload. Each record of the files becomes exactly one trace event.
#ifndef KDL_TRACING_TRACE_JSON_H_
#define KDL_TRACING_TRACE_JSON_H_

#include <cstdio>
#include <vector>

#include "symbol_table.h"
#include "trace_timeline.h"

namespace trace_view {

// Writes the document for `tracks` (after build_timeline) to `out`; function
// names come from `symbols` when it is not null. Times ("ts") are in
// microseconds from the earliest event. The file checks go into
// "otherData" as "file N": "PATH: CHECK" (check_summary). Returns false when writing failed.
bool write_trace_json(const std::vector<thread_track>& tracks, const symbol_table* symbols,
                      std::FILE* out);

// "valid, N sub-buffers, M events" or the reader's fault after the same
// counts: the check of one file as people read it.
std::string check_summary(const thread_track& track);

}  // namespace trace_view

#endif  // KDL_TRACING_TRACE_JSON_H_
