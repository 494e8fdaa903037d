// Exchanges per second of a put-then-get exchange with the engine, against a
// bare server that only accepts, reads the request, writes a reply and
// closes, both on Unix sockets and measured in the same run.
//
// Goal: one engine exchange costs at most twice a bare exchange.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine_bench_support.h"
#include "quick_mode.h"
#include "run_times.h"

namespace {

const char kRequest[] =
    "<PPID>1</PPID>\n<client>\n<variable>\n<put>\nbench=value\n</put>\n<get>\nbench\n</get>\n"
    "</variable>\n</client>\n";

std::string temp_socket(const char* name) {
  static std::string dir = [] {
    char pattern[] = "/tmp/kdl-bench-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir + "/" + name;
}

void run_exchanges(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    if (exchange_with(path, kRequest).empty()) {
      state.SkipWithError("empty reply");
      break;
    }
  }
  state.counters["exchanges/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareSocketExchange(benchmark::State& state) {
  static const std::string path = temp_socket("bare.sock");
  run_exchanges(state, path);
}

void BM_EngineExchange(benchmark::State& state) {
  static const std::string path = temp_socket("engine.sock");
  run_exchanges(state, path);
}

BENCHMARK(BM_BareSocketExchange)->UseRealTime()->MinTime(bench_quick_or(2.0, 0.7));
BENCHMARK(BM_EngineExchange)->UseRealTime()->MinTime(bench_quick_or(2.0, 0.7));

void print_ratio(const run_time_reporter& times) {
  double bare = 0, engine = 0;
  if (!times.seconds("BM_BareSocketExchange", &bare) || !times.seconds("BM_EngineExchange", &engine))
    return;
  printf("\nbare socket exchange: %.1f us (%.0f exchanges/s)\n", bare * 1e6, 1 / bare);
  printf("engine exchange:      %.1f us (%.0f exchanges/s)\n", engine * 1e6, 1 / engine);
  printf("engine / bare cost ratio: %.2f (goal: at most 2.00)\n", engine / bare);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  pid_t bare = start_bare_server(temp_socket("bare.sock"), "value");
  pid_t engine = start_engine(temp_socket("engine.sock"), temp_socket("engine.log"));
  wait_for_socket(temp_socket("bare.sock"));

  benchmark::Initialize(&argc, argv);
  run_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter);
  benchmark::Shutdown();

  kill(bare, SIGKILL);
  kill(engine, SIGKILL);
  waitpid(bare, nullptr, 0);
  waitpid(engine, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(temp_socket(""), ignored);
  return 0;
}
