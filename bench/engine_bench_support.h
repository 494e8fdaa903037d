// What the engine benchmarks share: an engine process on a private socket
// and exchanges with whatever listens on a Unix socket.
#ifndef KDL_BENCH_ENGINE_BENCH_SUPPORT_H_
#define KDL_BENCH_ENGINE_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "run_times.h"
#include "unique_fd.h"

// `name` inside a private directory of this run, made on first use; ""
// names the directory itself.
inline std::string bench_temp_path(const char* name) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kdl-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    return std::string(pattern);
  }();
  return dir + "/" + name;
}

// Where the engine and the bare server of run_engine_benchmarks() listen.
inline const std::string& engine_socket_path() {
  static const std::string path = bench_temp_path("engine.sock");
  return path;
}
inline const std::string& bare_socket_path() {
  static const std::string path = bench_temp_path("bare.sock");
  return path;
}

// A connected descriptor, or -1.
inline int connect_to(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return fd.release();
  }
  return -1;
}

// One exchange: connect, send `request`, read the reply to end of file.
// Empty when nothing answered.
inline std::string exchange_with(const std::string& path, const std::string& request) {
  std::string reply;
  unique_fd fd(connect_to(path));
  if (!fd) return reply;
  if (write(fd.get(), request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) reply.append(buf, n);
  }
  return reply;
}

// Waits (about 5 s at most) until a server answers at `path`; exits the
// benchmark when none does.
inline void wait_for_socket(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    unique_fd fd(connect_to(path));
    if (fd) {
      shutdown(fd.get(), SHUT_WR);
      char c;
      while (read(fd.get(), &c, 1) > 0) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fprintf(stderr, "no server at %s\n", path.c_str());
  exit(1);
}

// Starts the engine at KDL_ENGINE_BIN on socket `path`, logging to `log`,
// and waits until it answers. Returns its process id.
inline pid_t start_engine(const std::string& path, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KDL_INSTALLER_SOCKET", path.c_str(), 1);
    execl(KDL_ENGINE_BIN, KDL_ENGINE_BIN, "-l", log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  wait_for_socket(path);
  return pid;
}

// The peer of the engine benchmarks: a separate process, as the engine is,
// that accepts, reads until the request's closing client tag, writes `reply`
// and closes, one client at a time. Exits the benchmark when it cannot listen.
inline pid_t start_bare_server(const std::string& path, const std::string& reply) {
  unlink(path.c_str());
  unique_fd sock(socket(AF_UNIX, SOCK_STREAM, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(sock.get(), 128) != 0) {
    perror("bare server");
    exit(1);
  }
  pid_t pid = fork();
  if (pid == 0) {
    static const std::string tag = "</client>";
    for (;;) {
      unique_fd fd(accept(sock.get(), nullptr, nullptr));
      if (!fd) continue;
      std::string request;
      char buf[65536];
      ssize_t n;
      // Only the newly read bytes (and the tag's length before them) can
      // complete the tag.
      size_t from = 0;
      while (request.find(tag, from) == std::string::npos &&
             (n = read(fd.get(), buf, sizeof buf)) > 0) {
        from = request.size() >= tag.size() ? request.size() - tag.size() : 0;
        request.append(buf, n);
      }
      ssize_t ignored = write(fd.get(), reply.data(), reply.size());
      (void)ignored;
    }
  }
  return pid;
}

// The main of an engine benchmark: starts the bare server (answering
// `bare_reply`) and the engine on their sockets, runs the benchmarks the
// command line selects, passes their times to `summary`, then ends both
// servers and removes the private directory. `engine_pid`, when not null,
// gets the engine's process id before the benchmarks run. Returns the exit
// status.
inline int run_engine_benchmarks(int argc, char** argv, const std::string& bare_reply,
                                 void (*summary)(const run_time_reporter&),
                                 pid_t* engine_pid = nullptr) {
  signal(SIGPIPE, SIG_IGN);
  const pid_t bare = start_bare_server(bare_socket_path(), bare_reply);
  const pid_t engine = start_engine(engine_socket_path(), bench_temp_path("engine.log"));
  if (engine_pid != nullptr) *engine_pid = engine;
  wait_for_socket(bare_socket_path());

  run_time_reporter reporter;
  const int status = run_benchmarks(argc, argv, &reporter, [&] { summary(reporter); });

  kill(bare, SIGKILL);
  kill(engine, SIGKILL);
  waitpid(bare, nullptr, 0);
  waitpid(engine, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(bench_temp_path(""), ignored);
  return status;
}

#endif  // KDL_BENCH_ENGINE_BENCH_SUPPORT_H_
