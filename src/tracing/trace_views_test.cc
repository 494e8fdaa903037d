// trace-dump's JSON and HTML views: built files where the exact times and
// faults matter (the 32-bit wrap, unmatched exits, damage, usage), and real
// traced programs (an instrumented call tree in two threads and
// thread-fast-sample) whose JSON, read back with an independent parser, must
// hold every record of the files exactly once, with slices that nest. The
// views of the traced programs are kept in TRACE_VIEWS_DIR for the browser
// test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "child_run.h"
#include "event_text.h"
#include "function_stats.h"
#include "trace_builder.h"
#include "trace_test_util.h"
#include "trace_timeline.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using trace_test::build_subbuffer;
using trace_test::built_event;

constexpr char kHello[] = "Hello world! Have a nice day.";

child_result run_dump(const std::vector<std::string>& args, const std::string& stdout_path = "") {
  std::vector<std::string> argv = {TRACE_DUMP_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  child_options options;
  options.stdout_path = stdout_path;
  return run_child(argv, options);
}

std::vector<uint8_t> payload_words(uint32_t a, uint32_t b) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : {a, b})
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return bytes;
}

built_event enter_event(uint32_t time, uint32_t function) {
  return {time, 7, 3, payload_words(function, 0x99)};
}
built_event exit_event(uint32_t time, uint32_t function) {
  return {time, 7, 4, payload_words(function, 0x99)};
}

// The trace events of `doc` that are not metadata, by thread id.
std::map<long, std::vector<json>> events_by_thread(const json& doc) {
  std::map<long, std::vector<json>> by_tid;
  for (const auto& e : doc.at("traceEvents"))
    if (e.at("ph") != "M") by_tid[e.at("tid").get<long>()].push_back(e);
  return by_tid;
}

// Nanoseconds from a "ts" in microseconds with three decimals.
int64_t nanoseconds_of(const json& event) {
  return static_cast<int64_t>(event.at("ts").get<double>() * 1000 + 0.5);
}

class TraceViewsTest : public ::testing::Test {
 protected:
  std::string write_trace(const std::string& name, const std::string& bytes) {
    return dir_.write_file(name, bytes);
  }
  // Runs trace-dump --json on `files`, expects `status` and parses stdout.
  json json_of(const std::vector<std::string>& files, int status = 0, std::string* err = nullptr) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), files.begin(), files.end());
    const std::string out = dir_.path() + "/out.json";
    const child_result r = run_dump(args, out);
    EXPECT_EQ(r.status, status) << r.err;
    if (err != nullptr) *err = r.err;
    return json::parse(read_file(out));
  }
  temp_dir dir_;
};

// Thread 11 crosses the 32-bit wrap; thread 12 starts just before it, so
// its first stamp is numerically far larger than thread 11's later ones.
TEST_F(TraceViewsTest, TimesStayMonotonicAcrossTheWrapAndBetweenThreads) {
  const std::string a = write_trace(
      "process-11.10.5",
      build_subbuffer(
          0xfffffe00u, 0x300,
          {{0xffffff00u, 1, 0, {1, 2, 3, 4}}, {0xffffffffu, 1, 0, {}}, {0x100, 1, 0, {}}}));
  const std::string b = write_trace("process-12.10.6",
                                    build_subbuffer(0xfffffd00u, 0x200, {{0xfffffe80u, 1, 1, {}}}));
  const json doc = json_of({a, b});
  auto by_tid = events_by_thread(doc);
  ASSERT_EQ(by_tid[11].size(), 3u);
  ASSERT_EQ(by_tid[12].size(), 1u);
  // The earliest event (thread 12's) is time 0.
  EXPECT_EQ(nanoseconds_of(by_tid[12][0]), 0);
  EXPECT_EQ(nanoseconds_of(by_tid[11][0]), 0x80);
  EXPECT_EQ(nanoseconds_of(by_tid[11][1]), 0x17f);
  EXPECT_EQ(nanoseconds_of(by_tid[11][2]), 0x280);
  EXPECT_EQ(by_tid[11][0].at("args").at("payload"), "01020304");
  EXPECT_EQ(by_tid[11][0].at("name"), "facility 1 event 0");
  for (const auto& e : doc.at("traceEvents")) EXPECT_EQ(e.at("pid"), 10);
}

// Function events: an exit before any entry and an exit of another
// function stay instants; an entry that never returns stays open; every
// record is one event.
TEST_F(TraceViewsTest, SlicesNestAndStrayExitsStayInstants) {
  const std::string path = write_trace(
      "process-5.5.1",
      build_subbuffer(100, 900,
                      {exit_event(100, 0xa0), enter_event(200, 0xb0), enter_event(300, 0xc0),
                       exit_event(400, 0xd0), exit_event(500, 0xc0), enter_event(600, 0xe0)}));
  const json doc = json_of({path});
  const auto events = events_by_thread(doc)[5];
  struct expected_event {
    std::string ph, name;
    int64_t ns;
  };
  const std::vector<expected_event> expected = {
      {"i", "unmatched exit 0x000000a0", 0},   {"B", "0x000000b0", 100}, {"B", "0x000000c0", 200},
      {"i", "unmatched exit 0x000000d0", 300}, {"E", "", 400},           {"B", "0x000000e0", 500},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].at("ph"), expected[i].ph);
    if (!expected[i].name.empty()) {
      EXPECT_EQ(events[i].at("name"), expected[i].name);
    }
    EXPECT_EQ(nanoseconds_of(events[i]), expected[i].ns);
  }
  EXPECT_EQ(events[1].at("args").at("call_site"), "0x00000099");
}

// Files whose names carry no ids still get a track each: process 0, the
// thread numbered by the file's place on the command line.
TEST_F(TraceViewsTest, FilesWithoutIdsGetTracksByPosition) {
  const std::string named = write_trace("process-40.41.1", build_subbuffer(5, 9, {{5, 1, 0, {}}}));
  const std::string renamed = write_trace("saved.trace", build_subbuffer(5, 9, {{6, 1, 0, {}}}));
  const std::string almost = write_trace("process-7.8.9x", build_subbuffer(5, 9, {{7, 1, 0, {}}}));
  const json doc = json_of({named, renamed, almost});
  std::set<std::pair<long, long>> tracks;
  for (const auto& e : doc.at("traceEvents"))
    if (e.at("ph") == "i") tracks.insert({e.at("pid").get<long>(), e.at("tid").get<long>()});
  EXPECT_EQ(tracks, (std::set<std::pair<long, long>>{{41, 40}, {0, 2}, {0, 3}}));
}

TEST_F(TraceViewsTest, TopFunctionsCountRecursionOnce) {
  // main 0..1000 { a 100..600 { a 200..300 } b 700..800 }
  const std::string path = write_trace(
      "process-1.1.1",
      build_subbuffer(1000, 3000,
                      {enter_event(1000, 0x10), enter_event(1100, 0xa), enter_event(1200, 0xa),
                       exit_event(1300, 0xa), exit_event(1600, 0xa), enter_event(1700, 0xb),
                       exit_event(1800, 0xb), exit_event(2000, 0x10)}));
  std::vector<trace_view::thread_track> tracks;
  ASSERT_TRUE(trace_view::load_tracks({path}, &tracks));
  trace_view::build_timeline(&tracks);
  const auto top = trace_view::top_functions(tracks, 2);
  ASSERT_EQ(top.size(), 2u);
  struct expected_row {
    uint32_t function;
    uint64_t calls;
    int64_t total, self;
  };
  const expected_row rows[] = {{0x10, 1, 1000, 400}, {0xa, 2, 500, 500}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(top[i].function, rows[i].function);
    EXPECT_EQ(top[i].calls, rows[i].calls);
    EXPECT_EQ(top[i].total, rows[i].total);
    EXPECT_EQ(top[i].self, rows[i].self);
  }
}

// Payload text reaches the JSON as a string and the HTML page only inside
// its data element, escaped.
TEST_F(TraceViewsTest, PayloadTextIsQuotedForJsonAndHtml) {
  const std::vector<uint8_t> text = {'<', '/', 's', 'c', 'r', 'i', 'p', 't', '>', '"', 0, 0};
  const std::string path =
      write_trace("process-3.3.3", build_subbuffer(10, 20, {{10, 2, 0, text}}));
  const json doc = json_of({path});
  EXPECT_EQ(events_by_thread(doc)[3].at(0).at("args").at("text"), "</script>\"");
  const std::string html = dir_.path() + "/page.html";
  ASSERT_EQ(run_dump({"--html", html, path}).status, 0);
  const std::string page = read_file(html);
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
}

// A damaged file still shows what came before the fault, says what is
// wrong, and makes the exit status 1.
TEST_F(TraceViewsTest, DamagedFileKeepsWhatCameBefore) {
  std::string bytes = build_subbuffer(100, 200, {{100, 1, 1, {1, 1, 1, 1}}}) +
                      build_subbuffer(300, 400, {{300, 1, 2, {}}});
  bytes[trace_test::kSubbufferSize + 40] = 0;  // magic of the second sub-buffer
  const std::string bad = write_trace("process-8.8.8", bytes);
  const std::string good =
      write_trace("process-9.8.9", build_subbuffer(100, 200, {{150, 1, 1, {}}}));
  std::string err;
  const json doc = json_of({bad, good}, 1, &err);
  EXPECT_EQ(err,
            "trace-dump: " + bad + ": sub-buffer 1: magic number is 0x00d6b700, not 0x00d6b7ed\n");
  auto by_tid = events_by_thread(doc);
  EXPECT_EQ(by_tid[8].size(), 1u);
  EXPECT_EQ(by_tid[9].size(), 1u);
  EXPECT_EQ(doc.at("otherData").at("file 1"),
            bad +
                ": 1 sub-buffer, 1 event, then: sub-buffer 1: magic number is 0x00d6b700, not "
                "0x00d6b7ed");
  EXPECT_EQ(doc.at("otherData").at("file 2"), good + ": valid, 1 sub-buffer, 1 event");
  const std::string html = dir_.path() + "/page.html";
  const child_result r = run_dump({"--html", html, bad, good});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
  EXPECT_NE(
      read_file(html).find("<tr class=\"fault\"><td>" + bad +
                           "</td><td>8</td><td>8</td><td>1 sub-buffer, 1 event, then: sub-buffer "
                           "1: magic number is 0x00d6b700, not 0x00d6b7ed</td></tr>"),
      std::string::npos);
}

TEST_F(TraceViewsTest, UsageAndInputErrors) {
  const std::string trace = write_trace("process-1.1.1", build_subbuffer(1, 2, {}));
  const std::string not_elf = dir_.write_file("not-elf", "text");
  const std::string missing = dir_.path() + "/missing";
  const std::string unwritable = dir_.path() + "/no/such/dir/out.html";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{"--json"}, 2, "usage: trace-dump FILE\n"},
      // A misspelt or incomplete option was answered with the usage alone.
      {{"--html"}, 2, "trace-dump: no value after --html\nusage: trace-dump FILE\n"},
      {{"--json", "--html", "x.html", trace}, 2, "usage: trace-dump FILE\n"},
      {{"--json", "--exe"}, 2, "trace-dump: no value after --exe\nusage: trace-dump FILE\n"},
      {{"--json", "--bogus", trace},
       2,
       "trace-dump: unknown option --bogus\nusage: trace-dump FILE\n"},
      {{"--json", "--exe", missing, trace},
       1,
       "trace-dump: " + missing + ": No such file or directory\n"},
      {{"--json", "--exe", not_elf, trace}, 1, "trace-dump: " + not_elf + ": not an ELF file\n"},
      {{"--html", unwritable, trace},
       1,
       "trace-dump: " + unwritable + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const child_result r = run_dump(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
  }
}

// Real traced programs. Their trace files are removed again; the views
// stay in TRACE_VIEWS_DIR.
class TracedProgramViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fs::create_directories(TRACE_VIEWS_DIR); }

  // Runs `program`, writes NAME.json and NAME.html of its trace files and
  // returns the parsed JSON; *files gets the files' records by thread.
  json trace_program(const std::string& program, const std::string& name,
                     std::map<long, std::vector<trace_file::event_record>>* records) {
    const trace_test::traced_run run = trace_test::run_traced({program});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.killed);
    const auto files = trace_test::trace_files(run.pid);
    std::vector<std::string> args;
    for (const auto& [tid, path] : files) {
      args.push_back(path);
      (*records)[tid] = trace_test::file_events(path);
    }
    const std::string base = std::string(TRACE_VIEWS_DIR) + "/" + name;
    args.insert(args.begin(), {"--exe", program});
    std::vector<std::string> html_args = {"--html", base + ".html"};
    html_args.insert(html_args.end(), args.begin(), args.end());
    EXPECT_EQ(run_dump(html_args).status, 0);
    args.insert(args.begin(), "--json");
    const child_result r = run_dump(args, base + ".json");
    EXPECT_EQ(r.status, 0) << r.err;
    trace_test::remove_trace_files(run.pid);
    return json::parse(read_file(base + ".json"));
  }
};

// Every record becomes exactly one event of its thread, in file order, with
// the step between times that the 32-bit stamps give.
void expect_every_record_once(const std::vector<trace_file::event_record>& records,
                              const std::vector<json>& events) {
  ASSERT_EQ(events.size(), records.size());
  for (size_t i = 1; i < records.size(); ++i) {
    const uint32_t step = static_cast<uint32_t>(records[i].time - records[i - 1].time);
    ASSERT_NEAR(nanoseconds_of(events[i]) - nanoseconds_of(events[i - 1]), step, 1)
        << "event " << i;
  }
}

TEST_F(TracedProgramViewsTest, CallTreeProgramGivesNestedNamedSlices) {
  std::map<long, std::vector<trace_file::event_record>> records;
  const json doc = trace_program(CALL_TREE_PROGRAM, "call-tree", &records);
  ASSERT_EQ(records.size(), 2u);
  auto by_tid = events_by_thread(doc);
  ASSERT_EQ(by_tid.size(), 2u);
  std::set<std::string> names;
  for (const auto& [tid, events] : by_tid) {
    SCOPED_TRACE(tid);
    expect_every_record_once(records[tid], events);
    // Entries are "B" with the function's address, exits "E" closing the
    // innermost open slice, which must be the function the exit leaves.
    std::vector<std::string> open;
    for (size_t i = 0; i < events.size(); ++i) {
      const json& e = events[i];
      const uint32_t function = trace_view::payload_word(records[tid][i], 0);
      ASSERT_EQ(e.at("ph"), records[tid][i].event_id == 3 ? "B" : "E") << "event " << i;
      if (e.at("ph") == "B") {
        EXPECT_EQ(e.at("args").at("address"), trace_view::hex32(function));
        open.push_back(e.at("args").at("address"));
        names.insert(e.at("name").get<std::string>());
      } else {
        ASSERT_FALSE(open.empty()) << "event " << i;
        EXPECT_EQ(open.back(), trace_view::hex32(function)) << "event " << i;
        open.pop_back();
      }
    }
    EXPECT_TRUE(open.empty());
  }
  for (const char* name : {"main", "work", "parse", "lex", "compute", "fib", "pause_briefly"})
    EXPECT_EQ(names.count(name), 1u) << name;
}

TEST_F(TracedProgramViewsTest, ThreadFastSampleGivesOneInstantPerRecord) {
  std::map<long, std::vector<trace_file::event_record>> records;
  const json doc = trace_program(THREAD_FAST_SAMPLE, "thread-fast-sample", &records);
  ASSERT_EQ(records.size(), 2u);
  auto by_tid = events_by_thread(doc);
  ASSERT_EQ(by_tid.size(), 2u);
  for (const auto& [tid, events] : by_tid) {
    SCOPED_TRACE(tid);
    ASSERT_EQ(events.size(), 100000u);
    expect_every_record_once(records[tid], events);
    for (const auto& e : events) {
      ASSERT_EQ(e.at("ph"), "i");
      ASSERT_EQ(e.at("args").at("text"), kHello);
    }
  }
}

}  // namespace
