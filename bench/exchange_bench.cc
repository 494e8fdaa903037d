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

int connect_to(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One exchange: connect, send the request, read the reply to end of file.
size_t exchange(const std::string& path) {
  int fd = connect_to(path);
  if (fd < 0) return 0;
  size_t got = 0;
  if (write(fd, kRequest, sizeof kRequest - 1) == static_cast<ssize_t>(sizeof kRequest - 1)) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got += n;
  }
  close(fd);
  return got;
}

void wait_for_socket(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(path);
    if (fd >= 0) {
      shutdown(fd, SHUT_WR);
      char c;
      while (read(fd, &c, 1) > 0) {
      }
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fprintf(stderr, "no server at %s\n", path.c_str());
  exit(1);
}

// The peer: accept, read until the request's last line, write a fixed
// reply, close. A separate process, as the engine is.
pid_t start_bare_server(const std::string& path) {
  unlink(path.c_str());
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock, 128) != 0) {
    perror("bare server");
    exit(1);
  }
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      int fd = accept(sock, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      ssize_t n;
      while (request.find("</client>") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
        request.append(buf, n);
      ssize_t ignored = write(fd, "value", 5);
      (void)ignored;
      close(fd);
    }
  }
  close(sock);
  return pid;
}

pid_t start_engine(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KDL_INSTALLER_SOCKET", path.c_str(), 1);
    std::string log = path + ".log";
    execl(KDL_ENGINE_BIN, KDL_ENGINE_BIN, "-l", log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void run_exchanges(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    if (exchange(path) == 0) {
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

BENCHMARK(BM_BareSocketExchange)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineExchange)->UseRealTime()->MinTime(2.0);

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
  pid_t bare = start_bare_server(temp_socket("bare.sock"));
  pid_t engine = start_engine(temp_socket("engine.sock"));
  wait_for_socket(temp_socket("bare.sock"));
  wait_for_socket(temp_socket("engine.sock"));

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
