// trace-dump: checks a fast-trace file and prints its sub-buffers and events,
// for looking at a trace without the trace viewer; or writes the events of
// several files (one per thread) as a Trace Event Format document or as a
// self-contained HTML timeline.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "symbol_table.h"
#include "trace_file.h"
#include "trace_html.h"
#include "trace_json.h"
#include "trace_timeline.h"
#include "unique_fd.h"

namespace {

constexpr char kUsage[] =
    "usage: trace-dump FILE\n"
    "       trace-dump --json [--exe PROGRAM] FILE...\n"
    "       trace-dump --html OUT.html [--exe PROGRAM] FILE...\n"
    "Checks a fast-trace file (sub-buffer headers, sizes, unused counts, times,\n"
    "event records) and prints every sub-buffer and event: time, facility,\n"
    "event, payload size and payload in hexadecimal, 4 bytes a group.\n"
    "--json writes the events of the files (one thread each, ids from the file\n"
    "names) to standard output in the Trace Event Format: function entries and\n"
    "exits (event ids 3 and 4 with 8 bytes) as nested slices, other events as\n"
    "instants. --html writes a page with a timeline per thread, the functions\n"
    "by total time and the file checks. --exe names the functions from\n"
    "PROGRAM's symbol table.\n"
    "Exit status: 0 valid, 1 invalid or unreadable, 2 usage.\n";

struct dump_options {
  bool json = false;
  const char* html = nullptr;  // output path
  const char* exe = nullptr;
  std::vector<std::string> files;
};

// Returns false on a usage error; `complaint` then names the argument at
// fault, or stays empty when the combination of arguments is.
bool parse_view_options(int argc, char** argv, dump_options* options, std::string* complaint) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool takes_value = std::strcmp(arg, "--html") == 0 || std::strcmp(arg, "--exe") == 0;
    if (takes_value && i + 1 >= argc) {
      *complaint = std::string("no value after ") + arg;
      return false;
    }
    if (std::strcmp(arg, "--json") == 0) {
      options->json = true;
    } else if (std::strcmp(arg, "--html") == 0) {
      options->html = argv[++i];
    } else if (std::strcmp(arg, "--exe") == 0) {
      options->exe = argv[++i];
    } else if (std::strcmp(arg, "--") == 0) {
      options->files.insert(options->files.end(), argv + i + 1, argv + argc);
      break;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      *complaint = std::string("unknown option ") + arg;
      return false;
    } else {
      options->files.push_back(arg);
    }
  }
  return options->json != (options->html != nullptr) && !options->files.empty();
}

// The entry addresses of all tracks, for placing a position-independent
// program.
std::vector<uint32_t> entry_addresses(const std::vector<trace_view::thread_track>& tracks) {
  std::vector<uint32_t> addresses;
  for (const auto& track : tracks)
    for (const auto& slice : track.slices) addresses.push_back(slice.function);
  return addresses;
}

// The --json and --html views. Damaged files are reported and drawn up to
// their fault; the exit status then says 1.
int write_view(const dump_options& options) {
  std::vector<trace_view::thread_track> tracks;
  bool valid = trace_view::load_tracks(options.files, &tracks);
  trace_view::build_timeline(&tracks);
  trace_view::symbol_table symbols;
  if (options.exe != nullptr) {
    std::string err;
    if (!symbols.load(options.exe, &err)) {
      std::fprintf(stderr, "trace-dump: %s\n", err.c_str());
      return 1;
    }
    symbols.fit_load_offset(entry_addresses(tracks));
  }
  const trace_view::symbol_table* names = options.exe != nullptr ? &symbols : nullptr;
  for (const auto& track : tracks) {
    if (!track.fault.empty())
      std::fprintf(stderr, "trace-dump: %s: %s\n", track.path.c_str(), track.fault.c_str());
  }
  if (options.json) {
    if (!trace_view::write_trace_json(tracks, names, stdout)) {
      std::fprintf(stderr, "trace-dump: write error: %s\n", std::strerror(errno));
      return 1;
    }
    return valid ? 0 : 1;
  }
  unique_file out(std::fopen(options.html, "w"));
  if (out == nullptr) {
    std::fprintf(stderr, "trace-dump: %s: %s\n", options.html, std::strerror(errno));
    return 1;
  }
  bool written = trace_view::write_trace_html(tracks, names, out.get());
  // A failed close can mean the page never reached the disk.
  written = std::fclose(out.release()) == 0 && written;
  if (!written) {
    std::fprintf(stderr, "trace-dump: %s: write error\n", options.html);
    std::remove(options.html);
    return 1;
  }
  return valid ? 0 : 1;
}

void print_subbuffer(size_t index, const trace_file::subbuffer_record& subbuffer) {
  std::printf("%s\n", trace_file::format_subbuffer(index, subbuffer).c_str());
  for (const auto& event : subbuffer.events)
    std::printf("%s\n", trace_file::format_event(event).c_str());
}

int fail(const char* path, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "trace-dump: %s: %s\n", path, message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0;
  bool view = false;
  for (int i = 1; i < argc; ++i)
    view |= std::strcmp(argv[i], "--json") == 0 || std::strcmp(argv[i], "--html") == 0;
  dump_options options;
  std::string complaint;
  // Without a view the one argument is a file; an option there is misspelt.
  for (int i = 1; !view && i < argc && complaint.empty(); ++i)
    if (argv[i][0] == '-') complaint = std::string("unknown option ") + argv[i];
  if (view ? !parse_view_options(argc, argv, &options, &complaint)
           : argc != 2 || !complaint.empty()) {
    if (!complaint.empty()) std::fprintf(stderr, "trace-dump: %s\n", complaint.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (view) return write_view(options);
  const char* path = argv[1];
  trace_file::trace_reader reader;
  std::string err;
  if (!reader.open(path, &err)) {
    std::fprintf(stderr, "trace-dump: %s\n", err.c_str());
    return 1;
  }
  size_t events = 0;
  for (;;) {
    trace_file::subbuffer_record subbuffer;
    const size_t index = reader.subbuffers_read();
    switch (reader.next(&subbuffer, &err)) {
      case trace_file::trace_reader::next_result::kSubbuffer:
        print_subbuffer(index, subbuffer);
        events += subbuffer.events.size();
        break;
      case trace_file::trace_reader::next_result::kEnd:
        std::printf("%zu sub-buffers, %zu events\n", reader.subbuffers_read(), events);
        return 0;
      case trace_file::trace_reader::next_result::kError:
        // What was good before the fault is worth seeing.
        if (!subbuffer.events.empty()) print_subbuffer(index, subbuffer);
        return fail(path, err);
    }
  }
}
