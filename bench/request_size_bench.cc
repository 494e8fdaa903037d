// The engine reading one large item: a variable value put, and a page POST
// body, of 4 KiB, 64 KiB, 1 MiB and 16 MiB, each in one exchange, against a
// bare server that only reads the same request up to its closing tag and
// answers, in the same run.
//
// Goal: the cost per byte stays flat (the 16 MiB one within 2 times the
// 4 KiB one, fixed costs of an exchange taken off) and 16 MiB takes well
// under a second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine_bench_support.h"
#include "quick_mode.h"
#include "run_times.h"

namespace {

const std::vector<long> kSizes = {4 << 10, 64 << 10, 1 << 20, 16 << 20};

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

pid_t engine_pid = 0;

// The engine's processor time so far (user and system), in seconds: unlike
// the real time, it hardly changes with what else the machine runs.
double engine_cpu_seconds() {
  std::ifstream in("/proc/" + std::to_string(engine_pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15, counted from the state (field 3) after the name.
  sscanf(stat.c_str() + close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
         &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Engine processor seconds per iteration, by benchmark name.
std::map<std::string, double> engine_cpu;

// Runs the exchanges; `name` is the benchmark's, for the engine's figures.
void run(benchmark::State& state, const std::string& path, const std::string& request,
         const std::string& name) {
  double cpu_before = engine_cpu_seconds();
  for (auto _ : state) {
    if (exchange_with(path, request).empty()) {
      state.SkipWithError("empty reply");
      break;
    }
  }
  if (state.iterations() > 0 && path == engine_socket_path()) {
    engine_cpu[name] =
        (engine_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
}

std::string sized(const char* name, const benchmark::State& state) {
  return std::string(name) + "/" + std::to_string(state.range(0));
}

void BM_EngineEmpty(benchmark::State& state) {
  run(state, engine_socket_path(), empty_request(), "BM_EngineEmpty");
}
// A page request costs a screen run and the page flow whatever its body.
void BM_EnginePostEmpty(benchmark::State& state) {
  run(state, engine_socket_path(), post_request(0), "BM_EnginePostEmpty");
}
void BM_EnginePutValue(benchmark::State& state) {
  run(state, engine_socket_path(), put_request(state.range(0)), sized("BM_EnginePutValue", state));
}
void BM_EnginePostBody(benchmark::State& state) {
  run(state, engine_socket_path(), post_request(state.range(0)), sized("BM_EnginePostBody", state));
}
void BM_BareEmpty(benchmark::State& state) {
  run(state, bare_socket_path(), empty_request(), "BM_BareEmpty");
}
void BM_BarePutValue(benchmark::State& state) {
  run(state, bare_socket_path(), put_request(state.range(0)), sized("BM_BarePutValue", state));
}

// Long enough for a few runs of the largest size.
BENCHMARK(BM_EngineEmpty)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnginePostEmpty)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnginePutValue)
    ->ArgsProduct({kSizes})
    ->UseRealTime()
    ->MinTime(bench_quick_or(3.0, 1.0));
BENCHMARK(BM_EnginePostBody)->ArgsProduct({kSizes})->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareEmpty)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BarePutValue)
    ->ArgsProduct({kSizes})
    ->UseRealTime()
    ->MinTime(bench_quick_or(2.0, 0.7));

// Nanoseconds per byte of the item, the empty exchange's cost taken off.
double per_byte(double seconds, double empty_seconds, long size) {
  return (seconds - empty_seconds) * 1e9 / static_cast<double>(size);
}

// Prints real time and (for the engine) its processor time per byte for each
// size, and the largest size's cost per byte over the smallest's.
void print_kind(const run_time_reporter& times, const char* title, const std::string& name,
                const std::string& empty_name) {
  double empty = 0;
  if (!times.seconds(empty_name, &empty)) return;
  bool engine = engine_cpu.count(empty_name) != 0;
  double empty_cpu = engine ? engine_cpu[empty_name] : 0;
  printf("\n%s (per byte: the cost of %s taken off):\n", title, empty_name.c_str());
  double first = 0, last = 0, first_cpu = 0, last_cpu = 0;
  for (long size : kSizes) {
    std::string run = name + "/" + std::to_string(size);
    double seconds = 0;
    if (!times.seconds(run, &seconds)) return;
    double cost = per_byte(seconds, empty, size);
    printf("  %8ld KiB: real %9.3f ms, %7.3f ns/byte", size >> 10, seconds * 1e3, cost);
    if (size == kSizes.front()) first = cost;
    last = cost;
    if (engine) {
      double cpu = per_byte(engine_cpu[run], empty_cpu, size);
      printf("; engine processor %9.3f ms, %7.3f ns/byte", engine_cpu[run] * 1e3, cpu);
      if (size == kSizes.front()) first_cpu = cpu;
      last_cpu = cpu;
    }
    printf("\n");
  }
  printf("  largest / smallest cost per byte: real %.2f", last / first);
  if (engine) printf(", engine processor %.2f (goal: at most 2.00)", last_cpu / first_cpu);
  printf("\n");
}

void print_summary(const run_time_reporter& times) {
  print_kind(times, "engine, one value put", "BM_EnginePutValue", "BM_EngineEmpty");
  print_kind(times, "engine, one POST body", "BM_EnginePostBody", "BM_EnginePostEmpty");
  print_kind(times, "bare server reading the put request", "BM_BarePutValue", "BM_BareEmpty");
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
  return run_engine_benchmarks(argc, argv, "bench", print_summary, &engine_pid);
}
