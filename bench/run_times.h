// A console reporter that also keeps each benchmark's real time per
// iteration, so that a benchmark program can print its figures against the
// peer it ran beside in the same run.
#ifndef KDL_BENCH_RUN_TIMES_H_
#define KDL_BENCH_RUN_TIMES_H_

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class run_time_reporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      seconds_[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real seconds per iteration of the benchmark `name` (its function name,
  // then "/" and its arguments when it has any). False when it did not run
  // or failed.
  bool seconds(const std::string& name, double* out) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end()) return false;
    *out = it->second;
    return true;
  }

 private:
  std::map<std::string, double> seconds_;
};

// The end of a benchmark's main: runs the benchmarks the command line
// selects, reporting to `reporter`, then `summary` (the figures against the
// peer's). Returns main's exit status.
inline int run_benchmarks(int argc, char** argv, run_time_reporter* reporter,
                          const std::function<void()>& summary) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(reporter);
  summary();
  benchmark::Shutdown();
  return 0;
}

#endif  // KDL_BENCH_RUN_TIMES_H_
