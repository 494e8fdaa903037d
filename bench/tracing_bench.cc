// Cost of one fast-trace event (16- and 32-byte payloads, one thread and four
// threads) against the cost of one clock_gettime(CLOCK_MONOTONIC) call,
// measured in the same run: every event reads the clock once, so that call
// is the floor. Two figures per case:
// - burst: 40,000 events a thread, which fit in the two sub-buffers, so the
//   event writer never waits for its writer process: its own cost;
// - sustained: 2^20 events a thread (28 to 44 MB), so that the writer
//   processes' file writes pace the event writers: the cost in a long trace,
//   which depends on how fast this machine's file system takes the data.
//
// Goal: one event costs at most 2 times one clock reading, and four threads
// scale linearly (the same cost per event in each thread). Setting a thread
// up (the fork of its writer process, the first touch of its area's pages)
// is done before the timing.
//
// Each run's threads end their tracing afterwards, wait for their writer
// processes and delete their trace files, so the benchmark leaves nothing in
// the trace directory.

#include <benchmark/benchmark.h>
#include <glob.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fast_trace_event.h"

namespace {

constexpr int64_t kBurstEvents = 40000;        // at most 1.76 MB: inside the ring
constexpr int64_t kSustainedEvents = 1 << 20;  // 28 to 44 MB of records a thread

// Ends the calling thread's tracing, waits for its writer process and
// removes its trace file.
void finish_thread() {
  struct ltt_trace_area* area = thread_trace_info;
  if (area == nullptr) return;
  const pid_t writer = area->writer_pid;
  const long tid = static_cast<long>(syscall(SYS_gettid));
  ltt_usertrace_fast_cleanup(nullptr);
  waitpid(writer, nullptr, 0);
  const std::string pattern = std::string(LTT_TRACE_DIRECTORY "/" LTT_TRACE_FILE_PREFIX) +
                              std::to_string(tid) + "." + std::to_string(getpid()) + ".*";
  glob_t found;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) unlink(found.gl_pathv[i]);
  }
  globfree(&found);
}

// Faults in the pages of the calling thread's new trace area, a one-time cost
// of each traced thread that would otherwise land on its first 2 MiB of
// events. Rewrites every byte it touches with its own value.
void fault_in_area() {
  struct ltt_trace_area* area = thread_trace_info;
  if (area == nullptr) return;
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t offset = 0; offset < sizeof area->buffer; offset += static_cast<size_t>(page)) {
    volatile uint8_t* byte = &area->buffer[offset];
    *byte = *byte;
  }
}

void BM_ClockGettime(benchmark::State& state) {
  timespec now;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
  }
}

void BM_Event(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  uint32_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ltt_thread_init();  // the set-up (a fork) is not part of an event's cost
  fault_in_area();
  int64_t dropped = 0;
  for (auto _ : state) {
    dropped += ltt_fast_trace_event(5, 1, payload, size);
    benchmark::ClobberMemory();
  }
  if (dropped != 0) state.SkipWithError("events were dropped");
  finish_thread();
}

BENCHMARK(BM_ClockGettime)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Iterations(kSustainedEvents)
    ->Repetitions(5);
BENCHMARK(BM_Event)
    ->Name("BM_EventBurst")
    ->Arg(16)
    ->Arg(32)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Iterations(kBurstEvents)
    ->Repetitions(15);
BENCHMARK(BM_Event)
    ->Name("BM_EventSustained")
    ->Arg(16)
    ->Arg(32)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Iterations(kSustainedEvents)
    ->Repetitions(5);

// Keeps the nanoseconds per call in each thread of every repetition, to print
// the medians and ratios at the end. With several threads the library
// reports wall time over the iterations of all threads, so a thread's own
// cost is that times the thread count.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) *
                        static_cast<double>(run.threads);
      samples_[{run.run_name.function_name + "/" + run.run_name.args, run.threads}].push_back(ns);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-36s %10s %14s %7s %14s\n", "per thread, medians", "event ns", "clock_gettime",
                "ratio", "events/s, all");
    for (const char* kind : {"Burst", "Sustained"}) {
      for (int size : {16, 32}) {
        double single = 0;
        for (int threads : {1, 4}) {
          const double event =
              median(std::string("BM_Event") + kind + "/" + std::to_string(size), threads);
          const double clock = median("BM_ClockGettime/", threads);
          if (event == 0 || clock == 0) continue;
          const double rate = threads * 1e9 / event;
          std::printf("%-9s %2d bytes, %d thread%-9s %10.1f %11.1f ns %7.2f %14.3g\n", kind, size,
                      threads, threads == 1 ? "" : "s", event, clock, event / clock, rate);
          if (threads == 1) single = rate;
          if (threads == 4 && single > 0)
            std::printf("%-36s %10s %14s %7s %14.2f\n", "  four threads / one thread", "", "", "",
                        rate / single);
        }
      }
    }
    std::printf("(goal: ratio at most 2.00; four threads / one thread 4.00)\n");
  }

 private:
  double median(const std::string& name, int threads) const {
    auto it = samples_.find({name, threads});
    if (it == samples_.end() || it->second.empty()) return 0;
    std::vector<double> values = it->second;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  std::map<std::pair<std::string, int64_t>, std::vector<double>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  finish_thread();  // the main thread's area from the library's set-up
  return 0;
}
