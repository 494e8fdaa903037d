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
//
// BM_EventsToFile is the whole path to the files: 1 or 8 threads each write
// kToFileEvents events (14 times the ring) at once, timed from their common
// start until every writer process has written its last sub-buffer and
// exited. The events are then counted in the files with the trace reader; a
// run whose files do not hold every event fails, so that dropped events
// cannot make it faster. 8 threads scale linearly when their run takes as
// long as one thread's: the ratio of the two times is the fraction of linear.

#include <benchmark/benchmark.h>
#include <glob.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fast_trace_event.h"
#include "trace_file.h"
#include "unique_fd.h"

namespace {

constexpr int64_t kBurstEvents = 40000;        // at most 1.76 MB: inside the ring
constexpr int64_t kSustainedEvents = 1 << 20;  // 28 to 44 MB of records a thread
constexpr int64_t kToFileEvents = 1 << 20;     // 28 MiB of 28-byte records a thread: 14 rings
constexpr int kWriterExitTimeoutMs = 60000;

// A process descriptor of the calling thread's writer process, or none. The
// writer is no child of ours (see fast_trace.c), so its end is awaited
// through this rather than with waitpid.
unique_fd open_writer() {
  const struct ltt_trace_area* area = thread_trace_info;
  if (area == nullptr || area->writer_pid <= 0) return unique_fd();
  return unique_fd(static_cast<int>(syscall(SYS_pidfd_open, area->writer_pid, 0)));
}

// Waits until the process of descriptor `writer` has exited. False when it
// is still running after `timeout_ms`.
bool await_exit(const unique_fd& writer, int timeout_ms) {
  if (!writer) return true;
  struct pollfd ended = {writer.get(), POLLIN, 0};
  int n;
  do {
    n = poll(&ended, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The trace files of thread `tid` of this process.
std::vector<std::string> thread_files(long tid) {
  const std::string pattern = std::string(LTT_TRACE_DIRECTORY "/" LTT_TRACE_FILE_PREFIX) +
                              std::to_string(tid) + "." + std::to_string(getpid()) + ".*";
  std::vector<std::string> files;
  glob_t found;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return files;
}

// Ends the calling thread's tracing, waits for its writer process and
// removes its trace file.
void finish_thread() {
  if (thread_trace_info == nullptr) return;
  const long tid = static_cast<long>(syscall(SYS_gettid));
  const unique_fd writer = open_writer();
  ltt_usertrace_fast_cleanup(nullptr);
  await_exit(writer, kWriterExitTimeoutMs);
  for (const std::string& file : thread_files(tid)) unlink(file.c_str());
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

// Events in the trace files `files`, which are removed afterwards; -1 with
// *err set when one of them does not read back whole.
int64_t take_events(const std::vector<std::string>& files, std::string* err) {
  int64_t events = 0;
  bool whole = true;
  for (const std::string& file : files) {
    trace_file::trace_reader reader;
    trace_file::subbuffer_record subbuffer;
    trace_file::trace_reader::next_result result = trace_file::trace_reader::next_result::kError;
    if (reader.open(file, err)) {
      while ((result = reader.next(&subbuffer, err)) ==
             trace_file::trace_reader::next_result::kSubbuffer)
        events += static_cast<int64_t>(subbuffer.events.size());
    }
    unlink(file.c_str());
    if (whole && result != trace_file::trace_reader::next_result::kEnd) {
      *err = file + ": " + *err;
      whole = false;
    }
  }
  return whole ? events : -1;
}

// Processor time of the calling thread.
int64_t thread_cpu_time_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Processor time of single-threaded process `pid` (its scheduler statistics,
// in nanoseconds), or 0 when it cannot be read.
int64_t process_cpu_time_ns(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  long long ns = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
    std::fclose(f);
  }
  return ns;
}

// One thread of a run to the files, as it was set up and as it ended; each on
// its own cache line, so that the threads share none.
struct alignas(64) file_writer_thread {
  long tid = 0;
  unique_fd writer;  // process descriptor of its writer process
  int64_t dropped = 0;
  // Processor time over the events (the final flush aside) of the thread and
  // of its writer process.
  int64_t thread_cpu_ns = 0;
  int64_t writer_cpu_ns = 0;
};

// Sets the calling thread up, waits for `start`, writes `events` 16-byte
// events and ends its tracing (its writer then writes out the rest).
void write_events_then_end(file_writer_thread* self, std::latch* ready,
                           const std::atomic<bool>* start, int64_t events) {
  const uint32_t payload[4] = {1, 2, 3, 4};
  pthread_setname_np(pthread_self(), "events-to-file");  // for profiles
  ltt_thread_init();
  fault_in_area();
  self->tid = static_cast<long>(syscall(SYS_gettid));
  self->writer = open_writer();
  ready->count_down();
  start->wait(false);
  if (thread_trace_info == nullptr) {
    self->dropped = events;
    return;
  }
  const pid_t writer = thread_trace_info->writer_pid;
  const int64_t thread_cpu = thread_cpu_time_ns();
  const int64_t writer_cpu = process_cpu_time_ns(writer);
  int64_t dropped = 0;
  for (int64_t i = 0; i < events; ++i)
    dropped += ltt_fast_trace_event(5, 1, payload, sizeof payload) != 0;
  self->thread_cpu_ns = thread_cpu_time_ns() - thread_cpu;
  self->writer_cpu_ns = process_cpu_time_ns(writer) - writer_cpu;
  ltt_usertrace_fast_cleanup(nullptr);
  self->dropped = dropped;
}

struct file_run_result {
  double seconds = 0;  // from the start to the last writer's exit
  int64_t in_files = 0;
  int64_t thread_cpu_ns = 0;  // summed over the threads
  int64_t writer_cpu_ns = 0;  // summed over their writer processes
  std::string error;
};

// `threads` threads write `events` events each at once; times them until all
// their events are in the files, then counts the events there.
file_run_result write_events_to_files(int threads, int64_t events) {
  std::vector<file_writer_thread> state(static_cast<size_t>(threads));
  std::latch ready(threads);
  std::atomic<bool> start{false};
  std::vector<std::thread> running;
  for (file_writer_thread& thread : state)
    running.emplace_back(write_events_then_end, &thread, &ready, &start, events);
  ready.wait();
  const auto began = std::chrono::steady_clock::now();
  start = true;
  start.notify_all();
  for (std::thread& thread : running) thread.join();
  file_run_result run;
  for (const file_writer_thread& thread : state) {
    if (!thread.writer) run.error = "no writer process";
    if (!await_exit(thread.writer, kWriterExitTimeoutMs)) run.error = "a writer did not exit";
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (const file_writer_thread& thread : state) {
    std::string err;
    const int64_t found = take_events(thread_files(thread.tid), &err);
    if (found < 0) run.error = err;
    run.in_files += found;
    run.thread_cpu_ns += thread.thread_cpu_ns;
    run.writer_cpu_ns += thread.writer_cpu_ns;
    if (thread.dropped != 0) run.error = "events were dropped";
  }
  if (run.error.empty() && run.in_files != threads * events)
    run.error = std::to_string(run.in_files) + " events in the files, not " +
                std::to_string(threads * events);
  return run;
}

void BM_EventsToFile(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  int64_t in_files = 0;
  double seconds = 0;
  int64_t thread_cpu_ns = 0, writer_cpu_ns = 0;
  for (auto _ : state) {
    const file_run_result run = write_events_to_files(threads, kToFileEvents);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      break;
    }
    state.SetIterationTime(run.seconds);
    in_files += run.in_files;
    seconds += run.seconds;
    thread_cpu_ns += run.thread_cpu_ns;
    writer_cpu_ns += run.writer_cpu_ns;
  }
  if (seconds == 0 || in_files == 0) return;
  // The processor time an event costs in its thread and in the writer process,
  // which the load of a shared machine hardly changes: on N processors, N
  // threads can reach at most thread / (thread + writer) of linear.
  state.counters["Mevents/s"] = static_cast<double>(in_files) / seconds / 1e6;
  state.counters["thread_cpu_ns"] = static_cast<double>(thread_cpu_ns) / in_files;
  state.counters["writer_cpu_ns"] = static_cast<double>(writer_cpu_ns) / in_files;
}

BENCHMARK(BM_EventsToFile)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);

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
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      samples_[{name, run.threads}].push_back(ns);
      for (const auto& [counter, value] : run.counters)
        samples_[{name + " " + counter, run.threads}].push_back(value.value);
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
    const double one = median("BM_EventsToFile/threads:1", 1);
    const double eight = median("BM_EventsToFile/threads:8", 1);
    if (one > 0 && eight > 0) {
      std::printf("\nto the files, %lld events a thread: 1 thread %.1f ms, 8 threads %.1f ms\n",
                  static_cast<long long>(kToFileEvents), one / 1e6, eight / 1e6);
      std::printf("8 threads / 8 times one thread's rate: %.3f (goal: at least 0.9)\n",
                  one / eight);
      print_processor_bound();
    }
  }

 private:
  // What the processors of this machine allow at most: each thread's events
  // cost processor time in the thread and in its writer process, and 8 of
  // both share the processors there are.
  void print_processor_bound() const {
    const double thread = median("BM_EventsToFile/threads:8 thread_cpu_ns", 1);
    const double writer = median("BM_EventsToFile/threads:8 writer_cpu_ns", 1);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (thread <= 0 || processors <= 0) return;
    const double bound = std::min(1.0, processors / (8 * (1 + writer / thread)));
    std::printf(
        "processor time an event costs: %.1f ns in its thread, %.1f ns in its writer;\n"
        "on %ld processors 8 threads and their writers reach at most %.3f of linear\n",
        thread, writer, processors, bound);
  }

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
