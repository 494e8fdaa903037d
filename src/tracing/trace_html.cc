/*
 * Builds the HTML page for trace tracks by joining the fixed page parts with three generated
 * pieces: a table of file checks, a table of the functions with the most total time, and a JSON
 * object for the timeline script. Trace texts in table cells go through html_escape, and names in
 * the JSON go through json_quote. write_trace_html streams the pieces in page order and checks for
 * write failure only once, at the end.
 */
#include "trace_html.h"

#include <map>
#include <string>

#include "event_text.h"
#include "function_stats.h"
#include "trace_html_page.h"
#include "trace_json.h"

namespace trace_view {
namespace {

// Cell text passes through html_escape, so a path or function name holding "<" or "&" shows as
// text and is not read as markup.
std::string table_cell(const std::string& text) { return "<td>" + html_escape(text) + "</td>"; }

// One row per track, in input order; the row class "valid" or "fault" picks the color of the last
// cell through the page's tr.valid and tr.fault rules.
std::string checks_table(const std::vector<thread_track>& tracks) {
  std::string html =
      "<table class=\"checks\"><thead><tr><th>File</th><th>Process</th><th>Thread</th>"
      "<th>Check</th></tr></thead><tbody>\n";
  for (const auto& track : tracks) {
    html += track.fault.empty() ? "<tr class=\"valid\">" : "<tr class=\"fault\">";
    html += table_cell(track.path) + table_cell(std::to_string(track.ids.pid)) +
            table_cell(std::to_string(track.ids.tid)) + table_cell(check_summary(track)) +
            "</tr>\n";
  }
  return html + "</tbody></table>\n";
}

std::string functions_table(const std::vector<thread_track>& tracks, const symbol_table* symbols) {
  // top_functions gets kTopFunctions as its limit, so the table has at most 20 rows.
  const std::vector<function_stats> top = top_functions(tracks, kTopFunctions);
  // With no function entries the table is replaced by a short paragraph, so the section never
  // holds an empty table.
  if (top.empty()) return "<p class=\"none\">The traces hold no function entries.</p>\n";
  std::string html =
      "<table class=\"functions\"><thead><tr><th>Function</th><th>Calls</th>"
      "<th>Total (&micro;s)</th><th>Self (&micro;s)</th></tr></thead><tbody>\n";
  for (const auto& s : top) {
    html += "<tr>" + table_cell(function_name(symbols, s.function)) +
            table_cell(std::to_string(s.calls)) + table_cell(microseconds(s.total)) +
            table_cell(microseconds(s.self)) + "</tr>\n";
  }
  return html + "</tbody></table>\n";
}

// The timeline data: names once, slices and instants per track.
std::string timeline_data(const std::vector<thread_track>& tracks, const symbol_table* symbols) {
  // Maps each function id to its position in the names array, in order of first appearance across
  // all tracks, so every slice carries a small index and every name is written once.
  std::map<uint32_t, size_t> name_index;
  std::string names;
  // The largest track end over all tracks, or 0 with no tracks; the page script uses max(end, 1)
  // as the whole span.
  int64_t end = 0;
  std::string data = "\"tracks\":[";
  for (size_t t = 0; t < tracks.size(); ++t) {
    const thread_track& track = tracks[t];
    end = std::max(end, track.end);
    data += std::string(t ? "," : "") + "\n{\"pid\":" + std::to_string(track.ids.pid) +
            ",\"tid\":" + std::to_string(track.ids.tid) + ",\"slices\":[";
    for (size_t i = 0; i < track.slices.size(); ++i) {
      const function_slice& s = track.slices[i];
      // A new function gets the map's size before insertion as its index. For example, functions
      // 7, 3, 7 in a row get indices 0, 1, 0, and only the first two add a name.
      auto [at, added] = name_index.emplace(s.function, name_index.size());
      // Index 0 is the first name, so only later names get a leading comma.
      if (added) names += (at->second ? "," : "") + json_quote(function_name(symbols, s.function));
      // Each slice becomes [begin, end, depth, name index, closed], the order the page script
      // destructures in drawSlices.
      data += std::string(i ? "," : "") + "[" + std::to_string(s.begin) + "," +
              std::to_string(s.end) + "," + std::to_string(s.depth) + "," +
              std::to_string(at->second) + "," + (s.closed ? "1" : "0") + "]";
    }
    data += "],\"instants\":[";
    const char* separator = "";
    for (const auto& event : track.events) {
      // Only instant events are listed here; slice begins and ends are already covered by the
      // slices.
      if (event.role != event_role::kInstant) continue;
      data += separator + std::to_string(event.time);
      separator = ",";
    }
    data += "]}";
  }
  // The names array comes first in the object but is only complete after the loop, which is why it
  // is collected in its own string.
  return "{\"end\":" + std::to_string(end) + ",\"names\":[" + names + "]," + data + "]}";
}

}  // namespace

// Only the five listed characters are replaced, and every other byte is copied as is, so UTF-8
// text passes unchanged. Escaping both quote kinds lets the result also sit inside an attribute
// value quoted either way.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes head, checks, timeline section, functions table, data script and drawing script in that
// order. The "trace-data" element must come before kPageScript, because the script reads it by id
// as soon as it runs.
bool write_trace_html(const std::vector<thread_track>& tracks, const symbol_table* symbols,
                      std::FILE* out) {
  std::fputs(kPageHead, out);
  std::fputs("<section id=\"checks\"><h2>Trace files</h2>\n", out);
  std::fputs(checks_table(tracks).c_str(), out);
  std::fputs("</section>\n", out);
  std::fputs(kTimelineSection, out);
  std::fputs("<section id=\"functions\"><h2>Functions by total time</h2>\n", out);
  std::fputs(functions_table(tracks, symbols).c_str(), out);
  std::fputs("</section>\n<script type=\"application/json\" id=\"trace-data\">", out);
  // json_quote escapes "<", so the data cannot end the script element.
  std::fputs(timeline_data(tracks, symbols).c_str(), out);
  std::fputs("</script>\n", out);
  std::fputs(kPageScript, out);
  std::fputs("</body>\n</html>\n", out);
  // The fputs results are not checked one by one; a failed write sets the stream's error flag, and
  // the check after fflush catches it.
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace trace_view
