// Page requests per second through the engine (a GET of a screen that
// prints a 50-field form, parsed, filled and rebuilt) against running the
// same screen program directly (spawn, collect its output, wait), in the
// same run.
//
// Goal: the engine adds at most 25% to the screen program's own cost.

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

#include "run_times.h"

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

int connect_to(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

std::string exchange(const std::string& request) {
  int fd = connect_to(socket_path());
  std::string reply;
  if (fd < 0) return reply;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
  }
  close(fd);
  return reply;
}

pid_t start_engine() {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KDL_INSTALLER_SOCKET", socket_path().c_str(), 1);
    std::string log = work_dir() + "/engine.log";
    execl(KDL_ENGINE_BIN, KDL_ENGINE_BIN, "-l", log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(socket_path());
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exchange("<PPID>1</PPID>\n<client>\n<screen>\n<addend>\n" + screen_path() +
           "\n</addend>\n</screen>\n</client>\n");
  return pid;
}

// Runs the screen as a CGI program would be run: pipes, output collected,
// waited for.
size_t run_screen_directly() {
  int out[2];
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string path = screen_path();
  char* argv[] = {path.data(), nullptr};
  char method[] = "REQUEST_METHOD=GET";
  char* envp[] = {method, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got += n;
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return got;
}

const char kPageRequest[] =
    "<PPID>1</PPID>\n<client>\n<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n</env>\n"
    "<post></post>\n</html_access>\n</client>\n";

void BM_ScreenProgramDirectly(benchmark::State& state) {
  for (auto _ : state) {
    if (run_screen_directly() == 0) {
      state.SkipWithError("no output");
      break;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_PageThroughEngine(benchmark::State& state) {
  for (auto _ : state) {
    if (exchange(kPageRequest).find("</form>") == std::string::npos) {
      state.SkipWithError("no page");
      break;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ScreenProgramDirectly)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PageThroughEngine)->UseRealTime()->MinTime(3.0);

void print_ratio(const run_time_reporter& times) {
  double direct = 0, engine = 0;
  if (!times.seconds("BM_ScreenProgramDirectly", &direct) ||
      !times.seconds("BM_PageThroughEngine", &engine))
    return;
  printf("\nscreen program run directly: %.0f us/page (%.0f pages/s)\n", direct * 1e6, 1 / direct);
  printf("page through the engine:     %.0f us/page (%.0f pages/s)\n", engine * 1e6, 1 / engine);
  printf("engine / direct cost ratio: %.2f (goal: at most 1.25)\n", engine / direct);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  write_screen();
  pid_t engine = start_engine();
  benchmark::Initialize(&argc, argv);
  run_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter);
  benchmark::Shutdown();
  kill(engine, SIGKILL);
  waitpid(engine, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(work_dir(), ignored);
  return 0;
}
