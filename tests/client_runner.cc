/*
 * Runs a client program with standard input on /dev/null and standard output and error on pipes,
 * reads both pipes through drain until they end or a deadline passes, and then reaps the process.
 * fake_engine binds a Unix socket in a folder made by mkdtemp and serves connections one at a time
 * on its own thread, picking a plan for each and recording the bytes under a mutex; its destructor
 * writes a byte to a stop pipe, which ends the thread. mute_engine forks a process that listens on
 * the socket and writes a byte to say so. That process then reads one request, copies it into a
 * report pipe and waits until it is killed.
 */
#include "client_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "gtest/gtest.h"
#include "kdl_io.h"
#include "unique_fd.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<std::string> environment_with_socket(const std::string& socket_path) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Any inherited KDL_INSTALLER_SOCKET entry is dropped, so exactly one reaches the child; 21 is
    // the length of "KDL_INSTALLER_SOCKET=".
    if (strncmp(*entry, "KDL_INSTALLER_SOCKET=", 21) != 0) env.push_back(*entry);
  }
  env.push_back("KDL_INSTALLER_SOCKET=" + socket_path);
  return env;
}

// The pointers borrow each string's buffer, so `strings` must outlive the result and must not
// change meanwhile; the trailing null ends the vector as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Reads both pipes until both end or the deadline passes; false on timeout.
bool drain(int out_fd, int err_fd, std::string* out, std::string* err,
           clock_type::time_point deadline) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  // A negative descriptor counts as already ended, and poll skips negative entries.
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buf[65536];
  while (open_count > 0) {
    // The time left is worked out again on every pass, so the deadline bounds the whole drain and
    // not each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    int rc = poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 (end of file, also after POLLHUP) or an error ends that pipe for good.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, n);
      }
    }
  }
  return true;
}

}  // namespace

client_result run_client(const std::string& path, const std::vector<std::string>& argv,
                         const std::string& socket_path, int seconds, bool stdout_closed,
                         bool stderr_closed) {
  client_result result;
  unique_pipe out_pipe, err_pipe;
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the copies that dup2 makes onto 1 and
  // 2 do not carry the flag.
  if (!out_pipe.open(O_CLOEXEC) || !err_pipe.open(O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.get(), 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with_socket(socket_path);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends whether or not the spawn worked; while it held them, the read
  // ends would never reach end of file.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << path << ": " << strerror(rc);
    return result;
  }
  // With the reader gone before the child writes, the child's writes to that pipe fail with EPIPE
  // or raise SIGPIPE, and drain treats the -1 left behind as an ended pipe.
  if (stdout_closed) out_pipe.read_end.reset();
  if (stderr_closed) err_pipe.read_end.reset();
  auto deadline = clock_type::now() + std::chrono::seconds(seconds);
  bool ended =
      drain(out_pipe.read_end.get(), err_pipe.read_end.get(), &result.out, &result.err, deadline);
  out_pipe.read_end.reset();
  err_pipe.read_end.reset();
  if (!ended) {
    ADD_FAILURE() << path << " did not end within " << seconds << " s";
    kill(pid, SIGKILL);
  }
  int status = 0;
  // waitpid is retried after EINTR so that the child is reaped even after a kill.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout, status stays at -1.
  if (!ended) return result;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // For example, death by SIGPIPE (13) gives 141.
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

namespace {

// Makes a fresh folder from `pattern` (mkdtemp's) with the path of a socket
// "engine.sock" in it, in `*dir`, `*socket_path` and `*addr`. False (the
// test failed) when the folder cannot be made.
bool make_socket_dir(const char* pattern, std::string* dir, std::string* socket_path,
                     struct sockaddr_un* addr) {
  std::string name = pattern;
  if (mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return false;
  }
  *dir = name;
  *socket_path = name + "/engine.sock";
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, and the memset above keeps the byte after them
  // zero.
  socket_path->copy(addr->sun_path, sizeof addr->sun_path - 1);
  return true;
}

}  // namespace

fake_engine::fake_engine(std::vector<plan> plans) : plans_(std::move(plans)) {
  struct sockaddr_un addr;
  // When any step fails, no thread is started, so the destructor has nothing to join.
  if (!make_socket_dir("/tmp/kdl-fake-engine-XXXXXX", &dir_, &socket_path_, &addr)) return;
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_ ||
      bind(listener_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.get(), 16) != 0 || !stop_pipe_.open(O_CLOEXEC)) {
    ADD_FAILURE() << "fake engine socket: " << strerror(errno);
    return;
  }
  // The thread starts last, once the listener and the stop pipe it polls are ready.
  thread_ = std::thread([this] { serve(); });
}

fake_engine::~fake_engine() {
  // The byte makes the stop pipe readable, which serve's poll sees even while no client connects.
  if (stop_pipe_.write_end) {
    char byte = 0;
    ssize_t ignored = write(stop_pipe_.write_end.get(), &byte, 1);
    (void)ignored;
  }
  // The thread is joined before the folder is removed, so it does not serve on a deleted socket.
  if (thread_.joinable()) thread_.join();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::vector<std::string> fake_engine::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller reads it while the serving thread goes on appending under the
  // lock.
  return requests_;
}

void fake_engine::serve() {
  // plans_ must not be empty. With plans {a, b}, a is used on the first pass and b on every pass
  // after it.
  for (size_t served = 0;; ++served) {
    struct pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_pipe_.read_end.get(), POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // A stop byte ends the thread even when a connection is waiting.
    if (rc < 0 || fds[1].revents != 0) return;
    // The connection is closed when fd leaves scope after serve_one, and the client sees that
    // close as the end of the reply.
    unique_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    serve_one(fd.get(), plans_[std::min(served, plans_.size() - 1)]);
  }
}

void fake_engine::serve_one(int fd, const plan& how) {
  static constexpr char kEnd[] = "</client>\n";
  std::string got;
  char buf[4096];
  for (;;) {
    // A nonzero close_after caps the request; for example, with 64 no read asks for more than 64
    // minus what is already held, so exactly 64 bytes are taken unless the client stops sooner.
    if (how.close_after > 0 && got.size() >= how.close_after) break;
    if (how.close_after == 0 && got.size() >= strlen(kEnd) &&
        got.compare(got.size() - strlen(kEnd), std::string::npos, kEnd) == 0) {
      break;
    }
    size_t want = sizeof buf;
    if (how.close_after > 0) want = std::min(want, how.close_after - got.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, n);
  }
  // Recorded before the client can see the end of its exchange.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(got);
  }
  if (how.close_after == 0) {
    size_t done = 0;
    while (done < how.reply.size()) {
      // MSG_NOSIGNAL turns writing to a client that has hung up into EPIPE instead of a SIGPIPE
      // that would kill the test process.
      ssize_t n = send(fd, how.reply.data() + done, how.reply.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
  }
}

namespace {

// The stand-in's process, forked from a threaded test: system calls only.
[[noreturn]] void serve_muted(const struct sockaddr_un& addr, int ready_fd, int report_fd) {
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0) {
    _exit(1);
  }
  char listening = 'L';
  // The parent waits for this byte, so a client started after the constructor finds the socket
  // already listening.
  if (write(ready_fd, &listening, 1) != 1) _exit(1);
  // The parent reads this pipe to end of file, which comes only once this copy is closed as well.
  close(ready_fd);
  int fd = accept(listener, nullptr, nullptr);
  // A static buffer of 64 KiB; the reading stops when it is full.
  static char got[65536];
  static const char kEnd[] = "</client>\n";
  const size_t end_len = sizeof kEnd - 1;
  size_t used = 0;
  while (fd >= 0 && used < sizeof got) {
    ssize_t n = read(fd, got + used, sizeof got - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used >= end_len && memcmp(got + used - end_len, kEnd, end_len) == 0) break;
  }
  kdl_write_all(report_fd, got, used);
  // Closing gives the parent end of file right after the request.
  close(report_fd);
  // The connection stays open and unanswered until SIGKILL.
  for (;;) pause();
}

}  // namespace

mute_engine::mute_engine() {
  struct sockaddr_un addr;
  if (!make_socket_dir("/tmp/kdl-mute-engine-XXXXXX", &dir_, &socket_path_, &addr)) return;
  unique_pipe ready, report;
  if (!ready.open(O_CLOEXEC) || !report.open(O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) serve_muted(addr, ready.write_end.get(), report.write_end.get());
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return;
  }
  // Once the parent drops its write ends, each read end sees end of file as soon as the child
  // closes its own.
  ready.write_end.reset();
  report.write_end.reset();
  report_ = std::move(report.read_end);
  std::string listening;
  // If the child exits before listening, end of file leaves `listening` empty, and the failure
  // below is recorded.
  drain(ready.read_end.get(), -1, &listening, nullptr, clock_type::now() + std::chrono::minutes(1));
  if (listening != "L") ADD_FAILURE() << "the stand-in engine did not listen on " << socket_path_;
}

mute_engine::~mute_engine() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string mute_engine::wait_for_request(int seconds) {
  std::string request;
  // drain returns only at end of file, so a partial request that is still open at the deadline
  // gives "".
  if (!drain(report_.get(), -1, &request, nullptr,
             clock_type::now() + std::chrono::seconds(seconds))) {
    return "";
  }
  return request;
}

void mute_engine::kill_unreaped() {
  // pid_ is kept, so the destructor still reaps the zombie; a second SIGKILL to it has no effect.
  if (pid_ > 0) kill(pid_, SIGKILL);
}
