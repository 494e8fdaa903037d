// The engine reading one large item: a variable value put, and a page POST
// body, of 4 KiB, 64 KiB, 1 MiB and 16 MiB, each in one exchange, against a
// bare server that only reads the same request up to its closing tag and
// answers, in the same run.
//
// Goal: the cost per byte stays flat (the 16 MiB one within 2 times the
// 4 KiB one, fixed costs of an exchange taken off) and 16 MiB takes well
// under a second.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_bench_support.h"
#include "run_times.h"

namespace {

const std::vector<long> kSizes = {4 << 10, 64 << 10, 1 << 20, 16 << 20};

std::string temp_path(const char* name) {
  static std::string dir = [] {
    char pattern[] = "/tmp/kdl-size-bench-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir + "/" + name;
}

// Printable filler with a line end nowhere (a value is one line) and no "<"
// (which would end a body).
std::string filler(size_t size) {
  std::string text(size, 'x');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

std::string put_request(size_t size) {
  return "<PPID>1</PPID>\n<client>\n<variable>\n<put>\nbench=" + filler(size) +
         "\n</put>\n<get>\nversion\n</get>\n</variable>\n</client>\n";
}

std::string post_request(size_t size) {
  return "<PPID>1</PPID>\n<client>\n<html_access REQUEST=\"POST\">\n<args>\n</args>\n<env>\n"
         "</env>\n<post>" +
         filler(size) + "</post>\n</html_access>\n</client>\n";
}

// An exchange that carries nothing: what every exchange costs whatever its
// size.
std::string empty_request() {
  return "<PPID>1</PPID>\n<client>\n<variable>\n<get>\nversion\n</get>\n</variable>\n</client>\n";
}

void run(benchmark::State& state, const std::string& path, const std::string& request) {
  for (auto _ : state) {
    if (exchange_with(path, request).empty()) {
      state.SkipWithError("empty reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
}

const std::string& engine_path() {
  static const std::string path = temp_path("engine.sock");
  return path;
}
const std::string& bare_path() {
  static const std::string path = temp_path("bare.sock");
  return path;
}

void BM_EngineEmpty(benchmark::State& state) { run(state, engine_path(), empty_request()); }
// A page request costs a screen run and the page flow whatever its body.
void BM_EnginePostEmpty(benchmark::State& state) { run(state, engine_path(), post_request(0)); }
void BM_EnginePutValue(benchmark::State& state) {
  run(state, engine_path(), put_request(state.range(0)));
}
void BM_EnginePostBody(benchmark::State& state) {
  run(state, engine_path(), post_request(state.range(0)));
}
void BM_BareEmpty(benchmark::State& state) { run(state, bare_path(), empty_request()); }
void BM_BarePutValue(benchmark::State& state) {
  run(state, bare_path(), put_request(state.range(0)));
}

BENCHMARK(BM_EngineEmpty)->UseRealTime();
BENCHMARK(BM_EnginePostEmpty)->UseRealTime();
BENCHMARK(BM_EnginePutValue)->ArgsProduct({kSizes})->UseRealTime();
BENCHMARK(BM_EnginePostBody)->ArgsProduct({kSizes})->UseRealTime();
BENCHMARK(BM_BareEmpty)->UseRealTime();
BENCHMARK(BM_BarePutValue)->ArgsProduct({kSizes})->UseRealTime();

// Nanoseconds per byte of the item, the empty exchange's cost taken off.
double per_byte(double seconds, double empty_seconds, long size) {
  return (seconds - empty_seconds) * 1e9 / static_cast<double>(size);
}

void print_kind(const run_time_reporter& times, const char* title, const std::string& name,
                double empty) {
  printf("\n%s (ns per byte, fixed cost of %.1f us taken off):\n", title, empty * 1e6);
  double first = 0, last = 0;
  for (long size : kSizes) {
    double seconds = 0;
    if (!times.seconds(name + "/" + std::to_string(size), &seconds)) return;
    double cost = per_byte(seconds, empty, size);
    printf("  %8ld KiB: %10.3f ms, %6.3f ns/byte\n", size >> 10, seconds * 1e3, cost);
    if (size == kSizes.front()) first = cost;
    last = cost;
  }
  printf("  largest / smallest cost per byte: %.2f (goal: at most 2.00)\n", last / first);
}

void print_summary(const run_time_reporter& times) {
  double engine_empty = 0, post_empty = 0, bare_empty = 0;
  if (!times.seconds("BM_EngineEmpty", &engine_empty) ||
      !times.seconds("BM_EnginePostEmpty", &post_empty) ||
      !times.seconds("BM_BareEmpty", &bare_empty))
    return;
  print_kind(times, "engine, one value put", "BM_EnginePutValue", engine_empty);
  print_kind(times, "engine, one POST body", "BM_EnginePostBody", post_empty);
  print_kind(times, "bare server reading the put request", "BM_BarePutValue", bare_empty);
  double engine = 0, bare = 0;
  const std::string largest = "/" + std::to_string(kSizes.back());
  if (times.seconds("BM_EnginePutValue" + largest, &engine) &&
      times.seconds("BM_BarePutValue" + largest, &bare))
    printf("\n16 MiB put: engine %.1f ms, bare %.1f ms, ratio %.2f (goal: well under 1 s)\n",
           engine * 1e3, bare * 1e3, engine / bare);
  if (times.seconds("BM_EnginePostBody" + largest, &engine))
    printf("16 MiB POST body: engine %.1f ms\n", engine * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  pid_t bare = start_bare_server(bare_path(), "bench");
  pid_t engine = start_engine(engine_path(), temp_path("engine.log"));
  wait_for_socket(bare_path());

  benchmark::Initialize(&argc, argv);
  run_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();

  kill(bare, SIGKILL);
  kill(engine, SIGKILL);
  waitpid(bare, nullptr, 0);
  waitpid(engine, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(temp_path(""), ignored);
  return 0;
}
