// web-cli against the curl command-line tool, both fetching from lighttpd
// on 127.0.0.1 in the same run: one 100 MiB file, one 1 GiB file, and 1,000
// small files fetched one process each (as a script calling either tool
// would). --small_files=N fetches N small files instead (per-file figures).
//
// Goal: web-cli within 10% of curl on 100 MiB, no slower on the others.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "web_test_support.h"

namespace {

// Fixed path to the curl tool; main checks that it is executable before building any files, and
// posix_spawn uses argv[0] as a path with no PATH search.
const char kCurl[] = "/usr/bin/curl";
// 100 MiB is 104,857,600 bytes, a multiple of 8, so main's 8-byte fill loop randomizes every byte
// in 13,107,200 steps.
const size_t kBigSize = 100u << 20;
const size_t kHugeSize = size_t{1} << 30;
// Not constant: take_small_files_option may change it, and main must do that before writing the
// files that fetch_small and the per-file figure count on.
int kSmallFiles = 1000;
const size_t kSmallSize = 2048;

// Points at main's lighttpd_server, set only once it has started and before any benchmark runs.
lighttpd_server* server = nullptr;

// Runs a program with its output thrown away; returns its exit status
// (-1 when it did not exit normally).
int run_quiet(const std::vector<std::string>& args) {
  // A copy, because argv needs non-const char* pointers, which only a non-const string's data()
  // gives.
  std::vector<std::string> texts = args;
  std::vector<char*> argv;
  for (std::string& s : texts) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Built once on the first call; envp points into env_texts, and both statics live for the whole
  // program.
  static std::vector<std::string> env_texts = child_environment();
  static std::vector<char*> envp = [] {
    std::vector<char*> p;
    for (std::string& s : env_texts) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error go to /dev/null so the tools print nothing; standard input is
  // inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1, which callers treat the same as a failed fetch.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> web_cli_fetch(const std::string& url) {
  return {WEB_CLI_BIN, url, "-o", "/dev/null"};
}

std::vector<std::string> curl_fetch(const std::string& url) {
  // -f makes curl exit nonzero on an HTTP error status, so both tools report a failed fetch alike;
  // -s drops its progress output.
  return {kCurl, "-s", "-f", "-o", "/dev/null", url};
}

using command = std::vector<std::string> (*)(const std::string&);

void fetch_one(benchmark::State& state, command make, const char* path, size_t size) {
  // The command is built before the timed loop, so each iteration times only the spawn, the fetch
  // and the wait.
  const std::vector<std::string> args = make(server->url(path));
  for (auto _ : state) {
    if (run_quiet(args) != 0) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  // With 10 iterations of the 100 MiB file this is 1,048,576,000 bytes, from which the library
  // derives a rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void fetch_big(benchmark::State& state, command make) {
  fetch_one(state, make, "/big.bin", kBigSize);
}

void fetch_small(benchmark::State& state, command make) {
  std::vector<std::vector<std::string>> all;
  // All commands are built before timing; the paths match the names main writes under www/small.
  for (int i = 0; i < kSmallFiles; ++i) {
    char path[32];
    snprintf(path, sizeof path, "/small/%04d.txt", i);
    all.push_back(make(server->url(path)));
  }
  for (auto _ : state) {
    for (const auto& args : all) {
      if (run_quiet(args) != 0) {
        state.SkipWithError("fetch failed");
        // Returns rather than breaks to leave both loops at once, so no files/s counter is set for
        // a failed run.
        return;
      }
    }
  }
  // kIsRate divides by the run's time: 1,000 files in 2 s gives 500 files/s.
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSmallFiles), benchmark::Counter::kIsRate);
}

void BM_WebCli_BigFile(benchmark::State& state) { fetch_big(state, web_cli_fetch); }
void BM_Curl_BigFile(benchmark::State& state) { fetch_big(state, curl_fetch); }
void BM_WebCli_1GiBFile(benchmark::State& state) {
  fetch_one(state, web_cli_fetch, "/huge.bin", kHugeSize);
}
void BM_Curl_1GiBFile(benchmark::State& state) {
  fetch_one(state, curl_fetch, "/huge.bin", kHugeSize);
}
void BM_WebCli_SmallFiles(benchmark::State& state) { fetch_small(state, web_cli_fetch); }
void BM_Curl_SmallFiles(benchmark::State& state) { fetch_small(state, curl_fetch); }

BENCHMARK(BM_WebCli_BigFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Curl_BigFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WebCli_SmallFiles)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Curl_SmallFiles)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WebCli_1GiBFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Curl_1GiBFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps each run's real time per iteration, to print the ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by function name, so a later run of the same benchmark overwrites the earlier one; 1.5 s
  // over 10 iterations stores 150 ms.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        ms_[run.run_name.function_name] =
            run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    print("100 MiB file", "BM_WebCli_BigFile", "BM_Curl_BigFile", [](double ms) {
      char text[64];
      // 100 MiB divided by seconds: 250 ms gives 400 MiB/s.
      snprintf(text, sizeof text, "%.1f ms (%.0f MiB/s)", ms, 100.0 / (ms / 1e3));
      return std::string(text);
    });
    print("1 GiB file", "BM_WebCli_1GiBFile", "BM_Curl_1GiBFile", [](double ms) {
      char text[64];
      snprintf(text, sizeof text, "%.1f ms (%.0f MiB/s)", ms, 1024.0 / (ms / 1e3));
      return std::string(text);
    });
    print("small files", "BM_WebCli_SmallFiles", "BM_Curl_SmallFiles", [](double ms) {
      char text[64];
      // One iteration fetches every small file once, so 2,000 ms over 1,000 files is 2.00 ms per
      // file.
      snprintf(text, sizeof text, "%.0f ms (%.2f ms per file)", ms, ms / kSmallFiles);
      return std::string(text);
    });
  }

 private:
  template <typename F>
  void print(const char* what, const char* ours, const char* peer, F describe) const {
    auto a = ms_.find(ours), b = ms_.find(peer);
    // Prints nothing when either side did not run or ended in an error.
    if (a == ms_.end() || b == ms_.end()) return;
    printf(
        "\n%s:\n  web-cli: %s\n  curl:    %s\n  web-cli / curl time ratio: %.3f (goal: at most "
        "1.10)\n",
        what, describe(a->second).c_str(), describe(b->second).c_str(), a->second / b->second);
  }

  std::map<std::string, double> ms_;
};

// Takes --small_files=N out of the arguments.
bool take_small_files_option(int* argc, char** argv) {
  const char kOption[] = "--small_files=";
  // Slot 0 keeps the program name; other arguments are moved down in order so
  // benchmark::Initialize sees them without this option.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    // sizeof kOption - 1 is 14, the option's length without its terminating NUL.
    if (strncmp(argv[i], kOption, sizeof kOption - 1) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    char* end = nullptr;
    long n = strtol(argv[i] + sizeof kOption - 1, &end, 10);
    // Rejects trailing characters and an empty count (strtol gives 0 there); when the option
    // repeats, the last valid value wins.
    if (*end != '\0' || n < 1 || n > 100000) {
      fprintf(stderr, "webcli_bench: %s: expected a count of 1 to 100000\n", argv[i]);
      return false;
    }
    kSmallFiles = static_cast<int>(n);
  }
  *argc = kept;
  return true;
}

// A 1 GiB file of one random MiB repeated: neither tool compresses, so the
// repetition costs nothing and spares generating 1 GiB of random bytes.
bool write_huge(const std::string& path) {
  // A fixed seed makes the block the same in every run; 1,024 writes of it make the 1 GiB.
  std::string block(size_t{1} << 20, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = random();
    memcpy(&block[i], &v, 8);
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  // Stops at the first short write; fclose is checked too, since buffered data may fail to reach
  // the file only then.
  for (size_t done = 0; ok && done < kHugeSize; done += block.size())
    ok = fwrite(block.data(), 1, block.size(), f) == block.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (!take_small_files_option(&argc, argv)) return 1;
  if (access(kCurl, X_OK) != 0) {
    fprintf(stderr, "webcli_bench: %s is missing (Debian package curl)\n", kCurl);
    return 1;
  }
  temp_dir dir;
  std::string big(kBigSize, '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    uint64_t v = random();
    memcpy(&big[i], &v, 8);
  }
  dir.write("www/big.bin", big);
  // Releases the 100 MiB buffer before the 1 GiB file is written and the benchmarks run.
  big.clear();
  big.shrink_to_fit();
  if (!write_huge(dir.path() + "/www/huge.bin")) {
    fprintf(stderr, "webcli_bench: cannot write the 1 GiB file\n");
    return 1;
  }
  for (int i = 0; i < kSmallFiles; ++i) {
    char name[32];
    snprintf(name, sizeof name, "www/small/%04d.txt", i);
    // Each small file is 2,048 copies of one letter, cycling a to z: file 27 is all b.
    dir.write(name, std::string(kSmallSize, static_cast<char>('a' + i % 26)));
  }
  lighttpd_server lighttpd;
  std::string err;
  if (!lighttpd.start(dir.path(), &err)) {
    fprintf(stderr, "webcli_bench: %s\n", err.c_str());
    return 1;
  }
  server = &lighttpd;

  // Runs after the --small_files option was taken out, so the library never sees it.
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
