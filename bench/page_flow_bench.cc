// Page requests per second through the engine (a GET of a screen that
// prints a 50-field form, parsed, filled and rebuilt) against running the
// same screen program directly (spawn, collect its output, wait), in the
// same run.
//
// Goal: the engine adds at most 10% to the screen program's own cost.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine_bench_support.h"
#include "quick_mode.h"
#include "run_times.h"
#include "unique_fd.h"

extern char** environ;

namespace {

const std::string& work_dir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kdl-pagebench-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

std::string screen_path() { return work_dir() + "/form.cgi"; }
std::string socket_path() { return work_dir() + "/engine.sock"; }

// A screen that prints a form of 50 fields of mixed kinds.
void write_screen() {
  std::string page = "Content-type: text/html\n\n<html><head><title>Setup</title></head><body>\n"
                     "<form name=\"setup\" method=\"post\" action=\"/cgi-bin/html-gateway\">\n";
  for (int i = 0; i < 50; ++i) {
    std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: page += "<p>Name " + n + " <input type=\"text\" name=\"t" + n + "\" value=\"v\"></p>\n"; break;
      case 1: page += "<input type=\"checkbox\" name=\"c" + n + "\" value=\"yes\" checked> box\n"; break;
      case 2: page += "<input type=\"radio\" name=\"r" + n + "\" value=\"a\">a\n"; break;
      case 3: page += "<select name=\"s" + n + "\"><option value=\"1\">one</option>"
                      "<option value=\"2\" selected>two</option></select>\n"; break;
      default: page += "<textarea name=\"a" + n + "\">text " + n + "</textarea>\n"; break;
    }
  }
  page += "<input type=\"submit\" name=\"Next\" value=\"Next\">\n</form></body></html>\n";
  std::ofstream(work_dir() + "/form.html") << page;
  std::ofstream(screen_path()) << "#!/bin/sh\nexec cat " << work_dir() << "/form.html\n";
  chmod(screen_path().c_str(), 0755);
}

pid_t start_screen_engine() {
  pid_t pid = start_engine(socket_path(), work_dir() + "/engine.log");
  exchange_with(socket_path(), "<PPID>1</PPID>\n<client>\n<screen>\n<addend>\n" + screen_path() +
                              "\n</addend>\n</screen>\n</client>\n");
  return pid;
}

// Runs the screen as a CGI program would be run: pipes, output collected,
// waited for. With `own_session`, in a session of its own, as the engine
// starts every screen.
size_t run_screen_directly(bool own_session) {
  unique_pipe out;
  if (!out.open(0)) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
  posix_spawn_file_actions_addclose(&actions, out.read_end.get());
  posix_spawn_file_actions_addclose(&actions, out.write_end.get());
  std::string path = screen_path();
  char* argv[] = {path.data(), nullptr};
  // The environment the engine gives a screen program, so that both sides
  // search the same PATH for the screen's commands.
  const char* path_value = getenv("PATH");
  std::string path_entry = std::string("PATH=") + (path_value != nullptr ? path_value : "/bin:/usr/bin");
  char lang[] = "LANG=C";
  char install_lang[] = "INSTALL_LANG=C";
  char method[] = "REQUEST_METHOD=GET";
  char* envp[] = {path_entry.data(), lang, install_lang, method, nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  out.write_end.reset();
  size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = read(out.read_end.get(), buf, sizeof buf)) > 0) got += n;
  out.read_end.reset();
  if (rc == 0) waitpid(pid, nullptr, 0);
  return got;
}

const char kPageRequest[] =
    "<PPID>1</PPID>\n<client>\n<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n</env>\n"
    "<post></post>\n</html_access>\n</client>\n";

void run_screens_directly(benchmark::State& state, bool own_session) {
  for (auto _ : state) {
    if (run_screen_directly(own_session) == 0) {
      state.SkipWithError("no output");
      break;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_ScreenProgramDirectly(benchmark::State& state) { run_screens_directly(state, false); }

// What the session of its own costs the screen by itself: where the kernel
// gives each new session its own scheduling group (autogroup), a screen that
// starts one is rescheduled at once and, on a busy machine, waits for the
// processor.
void BM_ScreenProgramInOwnSession(benchmark::State& state) { run_screens_directly(state, true); }

void BM_PageThroughEngine(benchmark::State& state) {
  for (auto _ : state) {
    if (exchange_with(socket_path(), kPageRequest).find("</form>") == std::string::npos) {
      state.SkipWithError("no page");
      break;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ScreenProgramDirectly)->UseRealTime()->MinTime(bench_quick_or(3.0, 1.0));
BENCHMARK(BM_PageThroughEngine)->UseRealTime()->MinTime(bench_quick_or(3.0, 1.0));
BENCHMARK(BM_ScreenProgramInOwnSession)->UseRealTime()->MinTime(bench_quick_or(3.0, 1.0));

// A screen whose page holds one very long line (a large inline image), on an
// engine of its own: the page is written before each size is measured.
std::string long_screen_path() { return work_dir() + "/long.cgi"; }
std::string long_socket_path() { return work_dir() + "/long.sock"; }

void write_long_screen() {
  std::ofstream(long_screen_path()) << "#!/bin/sh\nexec cat " << work_dir() << "/long.html\n";
  chmod(long_screen_path().c_str(), 0755);
}

void write_long_page(size_t line_bytes) {
  std::string page =
      "Content-type: text/html\n\n<html><body>\n<form name=\"image\" method=\"post\">\n"
      "<img src=\"data:image/png;base64,";
  page.append(line_bytes, 'A');
  page += "\">\n<input type=\"text\" name=\"caption\" value=\"x\">\n</form></body></html>\n";
  std::ofstream(work_dir() + "/long.html") << page;
}

pid_t start_long_screen_engine() {
  write_long_screen();
  pid_t pid = start_engine(long_socket_path(), work_dir() + "/long-engine.log");
  exchange_with(long_socket_path(), "<PPID>1</PPID>\n<client>\n<screen>\n<addend>\n" +
                                        long_screen_path() + "\n</addend>\n</screen>\n</client>\n");
  return pid;
}

// The engine's time for a page with one line of 1 MiB and of 16 MiB: linear
// when the bytes per second stay the same for both sizes.
void BM_LongLinePageThroughEngine(benchmark::State& state) {
  write_long_page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (exchange_with(long_socket_path(), kPageRequest).find("</form>") == std::string::npos) {
      state.SkipWithError("no page");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

BENCHMARK(BM_LongLinePageThroughEngine)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void print_ratio(const run_time_reporter& times) {
  double direct = 0, engine = 0;
  if (!times.seconds("BM_ScreenProgramDirectly", &direct) ||
      !times.seconds("BM_PageThroughEngine", &engine))
    return;
  printf("\nscreen program run directly: %.0f us/page (%.0f pages/s)\n", direct * 1e6, 1 / direct);
  printf("page through the engine:     %.0f us/page (%.0f pages/s)\n", engine * 1e6, 1 / engine);
  printf("engine / direct cost ratio: %.2f (goal: at most 1.10)\n", engine / direct);
  double own_session = 0;
  if (!times.seconds("BM_ScreenProgramInOwnSession", &own_session)) return;
  printf("screen in a session of its own: %.0f us/page; engine / that: %.2f\n", own_session * 1e6,
         engine / own_session);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  write_screen();
  pid_t engine = start_screen_engine();
  pid_t long_engine = start_long_screen_engine();
  benchmark::Initialize(&argc, argv);
  run_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter);
  benchmark::Shutdown();
  kill(engine, SIGKILL);
  waitpid(engine, nullptr, 0);
  kill(long_engine, SIGKILL);
  waitpid(long_engine, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(work_dir(), ignored);
  return 0;
}
