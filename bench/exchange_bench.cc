// Exchanges per second of a put-then-get exchange with the engine, against a
// bare server that only accepts, reads the request, writes a reply and
// closes, both on Unix sockets and measured in the same run.
//
// Goal: one engine exchange costs at most 1.3 times a bare exchange.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "engine_bench_support.h"
#include "quick_mode.h"
#include "run_times.h"

namespace {

const char kRequest[] =
    "<PPID>1</PPID>\n<client>\n<variable>\n<put>\nbench=value\n</put>\n<get>\nbench\n</get>\n"
    "</variable>\n</client>\n";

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

void BM_BareSocketExchange(benchmark::State& state) { run_exchanges(state, bare_socket_path()); }

void BM_EngineExchange(benchmark::State& state) { run_exchanges(state, engine_socket_path()); }

BENCHMARK(BM_BareSocketExchange)->UseRealTime()->MinTime(bench_quick_or(2.0, 0.7));
BENCHMARK(BM_EngineExchange)->UseRealTime()->MinTime(bench_quick_or(2.0, 0.7));

void print_ratio(const run_time_reporter& times) {
  double bare = 0, engine = 0;
  if (!times.seconds("BM_BareSocketExchange", &bare) || !times.seconds("BM_EngineExchange", &engine))
    return;
  printf("\nbare socket exchange: %.1f us (%.0f exchanges/s)\n", bare * 1e6, 1 / bare);
  printf("engine exchange:      %.1f us (%.0f exchanges/s)\n", engine * 1e6, 1 / engine);
  printf("engine / bare cost ratio: %.2f (goal: at most 1.30)\n", engine / bare);
}

}  // namespace

int main(int argc, char** argv) { return run_engine_benchmarks(argc, argv, "value", print_ratio); }
