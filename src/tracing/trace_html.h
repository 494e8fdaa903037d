// Writes one self-contained HTML page for trace tracks: the file checks at
// the top, an SVG timeline per thread drawn by the page's own script with
// zoom and pan, and the functions with the most total time. The page loads
// nothing from anywhere (its content security policy forbids it).
#ifndef KDL_TRACING_TRACE_HTML_H_
#define KDL_TRACING_TRACE_HTML_H_

#include <cstdio>
#include <vector>

#include "symbol_table.h"
#include "trace_timeline.h"

namespace trace_view {

// How many functions the table lists.
constexpr size_t kTopFunctions = 20;

// Writes the page for `tracks` (after build_timeline) to `out`; function
// names come from `symbols` when it is not null. The timeline data sit in
// a JSON script element with id "trace-data": per track its ids, slices
// [begin, end, depth, name index, closed (1/0)] in nanoseconds, and instant
// times. Returns false when writing failed.
bool write_trace_html(const std::vector<thread_track>& tracks, const symbol_table* symbols,
                      std::FILE* out);

// `text` with &, <, >, " and ' as character references.
std::string html_escape(const std::string& text);

}  // namespace trace_view

#endif  // KDL_TRACING_TRACE_HTML_H_
