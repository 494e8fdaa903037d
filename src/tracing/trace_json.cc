/*
 * Turns tracks into Trace Event Format text. Each track gives two metadata events naming its
 * process and thread, then one event per timed event, with the event's shape chosen by its role.
 * Every timed event string ends with place_fields, which adds time, pid and tid and closes the
 * object. write_trace_json joins all entries through one separator, then resets it to reuse the
 * same lambda for the otherData members.
 */
#include "trace_json.h"

#include <string>

#include "event_text.h"

namespace trace_view {
namespace {

// The fields every event of a track carries.
std::string place_fields(const thread_track& track, int64_t time) {
  // This closes the JSON object, so callers must always append it last.
  return ",\"ts\":" + microseconds(time) + ",\"pid\":" + std::to_string(track.ids.pid) +
         ",\"tid\":" + std::to_string(track.ids.tid) + "}";
}

// Metadata events carry no "ts"; args.name holds the label the viewer shows for the process or
// thread.
std::string metadata_event(const thread_track& track, const char* what, const std::string& name) {
  return std::string("{\"ph\":\"M\",\"name\":\"") + what +
         "\",\"args\":{\"name\":" + json_quote(name) +
         "},\"pid\":" + std::to_string(track.ids.pid) +
         ",\"tid\":" + std::to_string(track.ids.tid) + "}";
}

// Payload words 0 and 1 of a function record, written as hex strings under address and call_site.
std::string function_args(const trace_file::event_record& record) {
  return "\"args\":{\"address\":\"" + hex32(payload_word(record, 0)) + "\",\"call_site\":\"" +
         hex32(payload_word(record, 1)) + "\"}";
}

std::string instant_args(const trace_file::event_record& record) {
  std::string args = "\"args\":{\"facility\":" + std::to_string(record.facility_id) +
                     ",\"event\":" + std::to_string(record.event_id) +
                     ",\"size\":" + std::to_string(record.payload_size) + ",\"payload\":\"" +
                     payload_hex(record) + "\"";
  const std::string text = payload_text(record);
  // The "text" member is added only when payload_text returns something non-empty.
  if (!text.empty()) args += ",\"text\":" + json_quote(text);
  return args + "}";
}

std::string event_json(const thread_track& track, const timed_event& event,
                       const symbol_table* symbols) {
  const trace_file::event_record& record = *event.record;
  switch (event.role) {
    case event_role::kSliceBegin:
      return "{\"ph\":\"B\",\"cat\":\"function\",\"name\":" +
             json_quote(function_name(symbols, payload_word(record, 0))) + "," +
             function_args(record) + place_fields(track, event.time);
    case event_role::kSliceEnd:
      return "{\"ph\":\"E\"" + place_fields(track, event.time);
    case event_role::kInstant:
      // Instant events break out of the switch and are handled by the code below.
      break;
  }
  // A function exit that closes no slice still shows where it happened.
  if (is_function_event(record)) {
    return "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"function\",\"name\":" +
           json_quote("unmatched exit " + function_name(symbols, payload_word(record, 0))) + "," +
           function_args(record) + place_fields(track, event.time);
  }
  return "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"event\",\"name\":" + json_quote(event_name(record)) +
         "," + instant_args(record) + place_fields(track, event.time);
}

}  // namespace

std::string check_summary(const thread_track& track) {
  auto count = [](size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  const std::string counts =
      count(track.subbuffers.size(), "sub-buffer") + ", " + count(track.events.size(), "event");
  // For example, 2 sub-buffers and 1 event give "valid, 2 sub-buffers, 1 event"; with a fault F
  // the result is "2 sub-buffers, 1 event, then: F".
  return track.fault.empty() ? "valid, " + counts : counts + ", then: " + track.fault;
}

bool write_trace_json(const std::vector<thread_track>& tracks, const symbol_table* symbols,
                      std::FILE* out) {
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", out);
  const char* separator = "";
  auto put = [&](const std::string& line) {
    std::fputs(separator, out);
    std::fputs(line.c_str(), out);
    separator = ",\n";
  };
  for (const auto& track : tracks) {
    put(metadata_event(track, "process_name", "process " + std::to_string(track.ids.pid)));
    put(metadata_event(track, "thread_name", "thread " + std::to_string(track.ids.tid)));
    for (const auto& event : track.events) put(event_json(track, event, symbols));
  }
  std::fputs("\n],\"otherData\":{", out);
  // Reset so the first otherData member gets no leading comma; keys count files from 1 in track
  // order.
  separator = "";
  for (size_t i = 0; i < tracks.size(); ++i) {
    put(json_quote("file " + std::to_string(i + 1)) + ":" +
        json_quote(tracks[i].path + ": " + check_summary(tracks[i])));
  }
  std::fputs("}}\n", out);
  // Same end-of-stream check as the HTML writer: fflush, then the stream's error flag.
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace trace_view
