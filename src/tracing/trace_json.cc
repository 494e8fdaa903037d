#include "trace_json.h"

#include <string>

#include "event_text.h"

namespace trace_view {
namespace {

// The fields every event of a track carries.
std::string Where(const ThreadTrack& track, int64_t time) {
  return ",\"ts\":" + Microseconds(time) + ",\"pid\":" + std::to_string(track.ids.pid) +
         ",\"tid\":" + std::to_string(track.ids.tid) + "}";
}

std::string Metadata(const ThreadTrack& track, const char* what, const std::string& name) {
  return std::string("{\"ph\":\"M\",\"name\":\"") + what +
         "\",\"args\":{\"name\":" + JsonQuote(name) + "},\"pid\":" + std::to_string(track.ids.pid) +
         ",\"tid\":" + std::to_string(track.ids.tid) + "}";
}

std::string FunctionArgs(const trace_file::Event& record) {
  return "\"args\":{\"address\":\"" + Hex32(PayloadWord(record, 0)) + "\",\"call_site\":\"" +
         Hex32(PayloadWord(record, 1)) + "\"}";
}

std::string InstantArgs(const trace_file::Event& record) {
  std::string args = "\"args\":{\"facility\":" + std::to_string(record.facility_id) +
                     ",\"event\":" + std::to_string(record.event_id) +
                     ",\"size\":" + std::to_string(record.payload_size) + ",\"payload\":\"" +
                     PayloadHex(record) + "\"";
  const std::string text = PayloadText(record);
  if (!text.empty()) args += ",\"text\":" + JsonQuote(text);
  return args + "}";
}

std::string EventJson(const ThreadTrack& track, const TimedEvent& event,
                      const SymbolTable* symbols) {
  const trace_file::Event& record = *event.record;
  switch (event.role) {
    case Role::kSliceBegin:
      return "{\"ph\":\"B\",\"cat\":\"function\",\"name\":" +
             JsonQuote(FunctionName(symbols, PayloadWord(record, 0))) + "," + FunctionArgs(record) +
             Where(track, event.time);
    case Role::kSliceEnd:
      return "{\"ph\":\"E\"" + Where(track, event.time);
    case Role::kInstant:
      break;
  }
  // A function exit that closes no slice still shows where it happened.
  if (IsFunctionEvent(record)) {
    return "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"function\",\"name\":" +
           JsonQuote("unmatched exit " + FunctionName(symbols, PayloadWord(record, 0))) + "," +
           FunctionArgs(record) + Where(track, event.time);
  }
  return "{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"event\",\"name\":" + JsonQuote(EventName(record)) +
         "," + InstantArgs(record) + Where(track, event.time);
}

}  // namespace

std::string CheckSummary(const ThreadTrack& track) {
  auto count = [](size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  const std::string counts =
      count(track.subbuffers.size(), "sub-buffer") + ", " + count(track.events.size(), "event");
  return track.fault.empty() ? "valid, " + counts : counts + ", then: " + track.fault;
}

bool WriteTraceJson(const std::vector<ThreadTrack>& tracks, const SymbolTable* symbols,
                    std::FILE* out) {
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", out);
  const char* separator = "";
  auto put = [&](const std::string& line) {
    std::fputs(separator, out);
    std::fputs(line.c_str(), out);
    separator = ",\n";
  };
  for (const auto& track : tracks) {
    put(Metadata(track, "process_name", "process " + std::to_string(track.ids.pid)));
    put(Metadata(track, "thread_name", "thread " + std::to_string(track.ids.tid)));
    for (const auto& event : track.events) put(EventJson(track, event, symbols));
  }
  std::fputs("\n],\"otherData\":{", out);
  separator = "";
  for (size_t i = 0; i < tracks.size(); ++i) {
    put(JsonQuote("file " + std::to_string(i + 1)) + ":" +
        JsonQuote(tracks[i].path + ": " + CheckSummary(tracks[i])));
  }
  std::fputs("}}\n", out);
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace trace_view
