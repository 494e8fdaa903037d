// trace-dump: checks a fast-trace file and prints its sub-buffers and events,
// for looking at a trace without the trace viewer.

#include <cstdio>
#include <string>

#include "trace_file.h"

namespace {

constexpr char kUsage[] =
    "usage: trace-dump FILE\n"
    "Checks a fast-trace file (sub-buffer headers, sizes, unused counts, times,\n"
    "event records) and prints every sub-buffer and event: time, facility,\n"
    "event, payload size and payload in hexadecimal, 4 bytes a group.\n"
    "Exit status: 0 valid, 1 invalid or unreadable, 2 usage.\n";

void Print(size_t index, const trace_file::Subbuffer& subbuffer) {
  std::printf("%s\n", trace_file::FormatSubbuffer(index, subbuffer).c_str());
  for (const auto& event : subbuffer.events)
    std::printf("%s\n", trace_file::FormatEvent(event).c_str());
}

int Fail(const char* path, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "trace-dump: %s: %s\n", path, message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* path = argv[1];
  trace_file::Reader reader;
  std::string err;
  if (!reader.Open(path, &err)) {
    std::fprintf(stderr, "trace-dump: %s\n", err.c_str());
    return 1;
  }
  size_t events = 0;
  for (;;) {
    trace_file::Subbuffer subbuffer;
    const size_t index = reader.subbuffers_read();
    switch (reader.Next(&subbuffer, &err)) {
      case trace_file::Reader::Result::kSubbuffer:
        Print(index, subbuffer);
        events += subbuffer.events.size();
        break;
      case trace_file::Reader::Result::kEnd:
        std::printf("%zu sub-buffers, %zu events\n", reader.subbuffers_read(), events);
        return 0;
      case trace_file::Reader::Result::kError:
        // What was good before the fault is worth seeing.
        if (!subbuffer.events.empty()) Print(index, subbuffer);
        return Fail(path, err);
    }
  }
}
