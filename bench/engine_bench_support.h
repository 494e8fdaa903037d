// What the engine benchmarks share: an engine process on a private socket
// and exchanges with whatever listens on a Unix socket.
#ifndef KDL_BENCH_ENGINE_BENCH_SUPPORT_H_
#define KDL_BENCH_ENGINE_BENCH_SUPPORT_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// A connected descriptor, or -1.
inline int connect_to(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One exchange: connect, send `request`, read the reply to end of file.
// Empty when nothing answered.
inline std::string exchange_with(const std::string& path, const std::string& request) {
  std::string reply;
  int fd = connect_to(path);
  if (fd < 0) return reply;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
  }
  close(fd);
  return reply;
}

// Waits (about 5 s at most) until a server answers at `path`; exits the
// benchmark when none does.
inline void wait_for_socket(const std::string& path) {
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

#endif  // KDL_BENCH_ENGINE_BENCH_SUPPORT_H_
