// mark-filter extracting the marked blocks of a 512 MiB program text,
// against `cat` copying the same file (the floor: reading it at all) and
// `sed -n` printing the same blocks, each run as a real process with the
// file on standard input and standard output on /dev/null, in the same run.
// The text is generated under /tmp at start-up and removed at the end (kept
// and reused when KDL_BENCH_INPUT_DIR names a directory, as the benchmark
// runner's rounds do); the outputs of mark-filter and sed are compared once
// before sed is timed. KDL_BENCH_QUICK=1 runs fewer iterations.
//
// Goal: mark-filter within 3 times cat's time, and faster than sed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quick_mode.h"
#include "unique_fd.h"

extern char** environ;

namespace {

constexpr size_t kInputBytes = 512u << 20;

// The generated file; removed at exit and on SIGINT/SIGTERM unless it is
// kept in KDL_BENCH_INPUT_DIR.
char g_dir[] = "/tmp/kdl-mark-bench-XXXXXX";
std::string g_input;
bool g_input_kept = false;

void remove_input() {
  if (!g_input_kept) unlink(g_input.c_str());
  rmdir(g_dir);
}

void on_signal(int) {
  remove_input();
  _exit(130);
}

// Program text with one marked block in eight lines and quotes, character
// literals, escapes and comments elsewhere; no other at signs, so that a
// line-based sed expression finds exactly the blocks mark-filter finds.
std::string line_of(unsigned long i) {
  char line[160];
  switch (i % 8) {
    case 0:
      snprintf(line, sizeof line, "  @@trace step=%lu state=ready@@ advance(%lu);\n", i, i % 97);
      break;
    case 1:
      snprintf(line, sizeof line,
               "  if (count[%lu] > limit) { printf(\"value %%d\\n\", count[%lu]); }\n", i % 64,
               i % 64);
      break;
    case 2:
      snprintf(line, sizeof line, "  c = 'x'; s = \"text with 'quotes' and \\\"escapes\\\"\";\n");
      break;
    case 3:
      snprintf(line, sizeof line,
               "  /* running total of the weighted samples */ total += i * %lu;\n", i % 13);
      break;
    case 4:
      snprintf(line, sizeof line, "  for (int k = 0; k < %lu; ++k) buffer[k] = '\\0';\n", i % 31);
      break;
    case 5:
      snprintf(line, sizeof line, "  log_line(\"%%s: %%lu items\", name, (unsigned long)%lu);\n",
               i);
      break;
    case 6:
      snprintf(line, sizeof line, "  return compute(left, right) + offset_table[%lu];\n", i % 256);
      break;
    default:
      snprintf(line, sizeof line, "}\n\nstatic int helper_%lu(int argument) {\n", i);
      break;
  }
  return line;
}

// Writes the text (always the same) to a name of its own first, so that a
// kept file with the input's name is whole.
bool generate_input() {
  if (mkdtemp(g_dir) == nullptr) return false;
  g_input_kept = !bench_input_dir().empty();
  g_input = g_input_kept ? bench_input_dir() + "/mark-input.txt" : std::string(g_dir) + "/input.txt";
  atexit(remove_input);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  struct stat st;
  if (g_input_kept && stat(g_input.c_str(), &st) == 0 && st.st_size > 0) return true;
  std::string partial = g_input + ".partial";
  unique_fd fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  std::string chunk;
  size_t total = 0;
  for (unsigned long i = 0; total < kInputBytes; ++i) {
    std::string line = line_of(i);
    if (total + chunk.size() + line.size() > kInputBytes) break;
    chunk += line;
    if (chunk.size() >= (1u << 20)) {
      if (write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        return false;
      }
      total += chunk.size();
      chunk.clear();
    }
  }
  bool ok = write(fd.get(), chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  // close()'s own result: a failed close of a file just written can mean lost data.
  return fd.close() == 0 && ok && rename(partial.c_str(), g_input.c_str()) == 0;
}

const char* const kSedScript = "s/^[^@]*@@\\([^@]*\\)@@.*$/\\1/p";

std::vector<std::string> command(const std::string& which) {
  if (which == "mark-filter") return {MARK_FILTER_BIN};
  if (which == "cat") return {"cat"};
  return {"sed", "-n", kSedScript};
}

// Runs `argv` with the input on standard input and `out` as standard output.
// Returns true when it exited with status 0.
bool run(const std::vector<std::string>& argv, const char* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, g_input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// Both extractors must give the same blocks, or the race is not fair.
bool same_outputs() {
  std::string ours = std::string(g_dir) + "/ours.txt", peer = std::string(g_dir) + "/sed.txt";
  bool ok = run(command("mark-filter"), ours.c_str()) && run(command("sed"), peer.c_str());
  std::string a = read_all(ours), b = read_all(peer);
  unlink(ours.c_str());
  unlink(peer.c_str());
  if (!ok || a.empty() || a != b) {
    fprintf(stderr, "mark-filter and sed disagree (%zu and %zu bytes of output)\n", a.size(),
            b.size());
    return false;
  }
  printf("input: %zu MiB, %zu blocks extracted identically by mark-filter and sed\n",
         kInputBytes >> 20, static_cast<size_t>(std::count(a.begin(), a.end(), '\n')));
  return true;
}

void BM_Extract(benchmark::State& state, const char* which) {
  // Checked before sed's timing, so that runs without sed skip its slow pass.
  if (strcmp(which, "sed") == 0) {
    static const bool same = same_outputs();
    if (!same) {
      state.SkipWithError("mark-filter and sed disagree");
      return;
    }
  }
  const std::vector<std::string> argv = command(which);
  for (auto _ : state)
    if (!run(argv, "/dev/null")) state.SkipWithError("the program failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputBytes));
}

BENCHMARK_CAPTURE(BM_Extract, mark_filter, "mark-filter")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_quick_or(5, 3))
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, cat, "cat")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_quick_or(5, 3))
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, sed, "sed")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Keeps each run's real time per iteration, to print the ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        ms_[run.run_name.function_name] =
            run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto ours = ms_.find("BM_Extract/mark_filter"), cat = ms_.find("BM_Extract/cat"),
         sed = ms_.find("BM_Extract/sed");
    if (ours == ms_.end() || cat == ms_.end() || sed == ms_.end()) return;
    const double mib = static_cast<double>(kInputBytes >> 20);
    printf("\n%-14s %10s %10s\n", "", "ms", "MiB/s");
    const char* names[] = {"mark-filter", "cat", "sed -n"};
    int i = 0;
    for (auto it : {ours, cat, sed})
      printf("%-14s %10.1f %10.0f\n", names[i++], it->second, mib * 1e3 / it->second);
    printf("mark-filter / cat: %.2f (goal: at most 3.00)\n", ours->second / cat->second);
    printf("sed -n / mark-filter: %.2f (goal: more than 1.00)\n", sed->second / ours->second);
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The peers get their fastest setting: byte-wise matching, no locale work.
  setenv("LC_ALL", "C", 1);
  if (!generate_input()) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
