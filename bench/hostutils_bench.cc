// The host utilities against the standard tools, measured in the same run:
//
// - byte-locator on a 1 GiB file in the page cache with a 4-byte pattern,
//   against `grep -c -F -a` of the same pattern (in the C locale, grep's
//   fastest). Goal: faster than grep in both page-cache states, reported
//   side by side: the file written in 2 MiB pieces, as image tools write, so
//   that the page cache holds it in 2 MiB pages; and written in 4 KiB
//   pieces, so that it holds it in 4 KiB pages.
// - s-record-writer -h on a 64 MiB image against `objcopy -I binary -O srec`
//   and srec_cat, both set to the same 32-byte S3 records from 0x200000.
//   Goal: faster than both.
//
// The files are made under /tmp at start and removed at the end. When
// KDL_BENCH_INPUT_DIR names a directory, they are made there instead, kept,
// and reused by later runs (the benchmark runner's rounds); KDL_BENCH_QUICK=1
// runs fewer iterations of each benchmark.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_run.h"  // find_program()
#include "quick_mode.h"
#include "run_times.h"
#include "unique_fd.h"

extern char** environ;

namespace {

const size_t kLocatorFileSize = size_t{1} << 30;
const size_t kImageSize = size_t{64} << 20;
const char kPattern[] = "KDL!";

const std::string& work_dir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kdl-hostutils-bench-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

const std::string& input_dir() {
  static const std::string dir = bench_input_dir().empty() ? work_dir() : bench_input_dir();
  return dir;
}

// Random bytes from a seeded generator, with the pattern planted once in
// every 2 MiB at a pseudo-random place, written in `piece`-byte writes and flushed to disk
// so that writeback cannot disturb the measurements. A kept file of the same name is
// reused: the bytes are always the same, and a file only gets its name once whole.
std::string make_file(const std::string& name, size_t size, size_t piece, bool plant) {
  std::string path = input_dir() + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size) return path;
  std::string partial = path + ".partial";
  unique_fd fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return "";
  std::vector<unsigned char> buf(size_t{2} << 20);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t done = 0; done < size; done += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      memcpy(&buf[i], &state, 8);
    }
    if (plant) memcpy(&buf[state % (buf.size() - 4)], kPattern, 4);
    for (size_t at = 0; at < buf.size() && done + at < size; at += piece) {
      if (write(fd.get(), &buf[at], piece) != static_cast<ssize_t>(piece)) return "";
    }
  }
  fdatasync(fd.get());
  fd.reset();
  return rename(partial.c_str(), path.c_str()) == 0 ? path : "";
}

// Runs `argv` with standard output to `out` and standard error discarded;
// returns its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
        bool c_locale = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  std::string lc_all = "LC_ALL=C";
  for (char** e = environ; *e != nullptr; ++e)
    if (!c_locale || strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
  if (c_locale) env.push_back(lc_all.data());
  env.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Times one command per iteration, after one untimed run that also checks
// its exit status. `fresh_output`, when given, is removed before each run
// with the timer stopped: the command then creates it anew each time rather
// than paying the kernel for freeing the previous run's pages.
void time_command(benchmark::State& state, const std::vector<std::string>& argv, int want_status,
                  size_t input_bytes, const std::string& out = "/dev/null", bool c_locale = false,
                  const std::string& fresh_output = "") {
  if (argv[0].empty()) {
    state.SkipWithError("tool not installed");
    return;
  }
  if (argv.back().empty()) {
    state.SkipWithError("could not write the input file");
    return;
  }
  int status = run(argv, out, c_locale);
  if (status != want_status) {
    state.SkipWithError(("exit status " + std::to_string(status)).c_str());
    return;
  }
  for (auto _ : state) {
    if (!fresh_output.empty()) {
      state.PauseTiming();
      unlink(fresh_output.c_str());
      state.ResumeTiming();
    }
    run(argv, out, c_locale);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_bytes));
}

const std::string& big_file_large_pieces() {
  static const std::string path = make_file("big-2m.bin", kLocatorFileSize, size_t{2} << 20, true);
  return path;
}

const std::string& big_file_small_pieces() {
  static const std::string path = make_file("big-4k.bin", kLocatorFileSize, 4096, true);
  return path;
}

const std::string& image_file() {
  static const std::string path = make_file("image.bin", kImageSize, size_t{2} << 20, false);
  return path;
}

std::vector<std::string> locator_args(const std::string& file) {
  return {BYTE_LOCATOR_BIN, file, "0x4B", "0x44", "0x4C", "0x21"};
}

std::vector<std::string> grep_args(const std::string& file) {
  return {find_program("grep"), "-c", "-F", "-a", kPattern, file};
}

// Results go to a real file: grep stops at the first match when its output
// is /dev/null.
std::string count_file() { return work_dir() + "/count.txt"; }

void BM_ByteLocator_2MiBPieces(benchmark::State& state) {
  time_command(state, locator_args(big_file_large_pieces()), 0, kLocatorFileSize, count_file());
}
void BM_Grep_2MiBPieces(benchmark::State& state) {
  time_command(state, grep_args(big_file_large_pieces()), 0, kLocatorFileSize, count_file(), true);
}
void BM_ByteLocator_4KiBPieces(benchmark::State& state) {
  time_command(state, locator_args(big_file_small_pieces()), 0, kLocatorFileSize, count_file());
}
void BM_Grep_4KiBPieces(benchmark::State& state) {
  time_command(state, grep_args(big_file_small_pieces()), 0, kLocatorFileSize, count_file(), true);
}

// Each writer creates its output file anew in every run (the old one is
// removed untimed), so that all of them pay for writing the records and
// none for discarding a previous output.
void BM_SRecordWriter(benchmark::State& state) {
  std::string out = work_dir() + "/ours.srec";
  time_command(state, {S_RECORD_WRITER_BIN, "-h", image_file()}, 0, kImageSize, out, false, out);
}
void BM_Objcopy(benchmark::State& state) {
  std::string out = work_dir() + "/objcopy.srec";
  time_command(state,
               {find_program("objcopy"), "-I", "binary", "-O", "srec", "--srec-forceS3",
                "--srec-len=32", "--change-addresses=0x200000", image_file(), out},
               0, kImageSize, "/dev/null", false, out);
}
void BM_SrecCat(benchmark::State& state) {
  std::string out = work_dir() + "/srec_cat.srec";
  time_command(state,
               {find_program("srec_cat"), image_file(), "-binary", "-offset", "0x200000", "-o", out,
                "-motorola", "-address-length=4", "-obs=32"},
               0, kImageSize, "/dev/null", false, out);
}

BENCHMARK(BM_ByteLocator_2MiBPieces)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_quick_or(10, 3));
BENCHMARK(BM_Grep_2MiBPieces)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_quick_or(5, 3));
BENCHMARK(BM_ByteLocator_4KiBPieces)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_quick_or(5, 3));
BENCHMARK(BM_Grep_4KiBPieces)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_quick_or(5, 3));
BENCHMARK(BM_SRecordWriter)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_quick_or(10, 3));
BENCHMARK(BM_Objcopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(bench_quick_or(5, 2));
BENCHMARK(BM_SrecCat)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(bench_quick_or(2, 1));

// Keeps each run's real time per iteration, to print the ratios at the end.
class ratio_reporter : public run_time_reporter {
 public:
  ratio_reporter() : run_time_reporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void print_summary() const {
    printf("\n");
    compare("byte-locator, 1 GiB written in 2 MiB pieces", "BM_ByteLocator_2MiBPieces",
            "grep -c -F -a", "BM_Grep_2MiBPieces", kLocatorFileSize);
    compare("byte-locator, 1 GiB written in 4 KiB pieces", "BM_ByteLocator_4KiBPieces",
            "grep -c -F -a", "BM_Grep_4KiBPieces", kLocatorFileSize);
    compare("s-record-writer -h, 64 MiB", "BM_SRecordWriter", "objcopy -O srec", "BM_Objcopy",
            kImageSize);
    compare("s-record-writer -h, 64 MiB", "BM_SRecordWriter", "srec_cat", "BM_SrecCat", kImageSize);
  }

 private:
  void compare(const char* ours_label, const char* ours, const char* peer_label, const char* peer,
               size_t bytes) const {
    double o = 0, p = 0;
    if (!seconds(ours, &o) || !seconds(peer, &p)) return;
    auto rate = [bytes](double s) { return static_cast<double>(bytes) / s / 1e9; };
    printf("%s: %.1f ms (%.2f GB/s); %s: %.1f ms (%.2f GB/s); peer time / ours: %.2f\n", ours_label,
           o * 1e3, rate(o), peer_label, p * 1e3, rate(p), p / o);
  }

};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(work_dir(), ignored);
  return 0;
}
