/*
 * Runs a program as a child and collects its output. run_program creates three pipes and spawns
 * argv[0] with posix_spawn, without a path search. pump() then feeds standard input and drains
 * both outputs in one poll loop until both reach end of file or the deadline passes. On timeout
 * the child is killed, then it is always reaped, and its status is mapped into program_result.
 * read_file and temp_dir give tests file bytes and a self-removing directory.
 */
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Feeds `input` and drains both outputs together, so that a child blocked
// on a full pipe can never hold up the other direction.
bool pump(int in_fd, int out_fd, int err_fd, const std::string& input, program_result* result,
          long long deadline) {
  size_t written = 0;
  // Empty input closes standard input at once, so the child sees end of file on its first read.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    // Closed descriptors are set to -1, which poll ignores, so finished directions drop out of the
    // loop.
    struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    long long left = deadline - now_ms();
    if (left <= 0) break;
    if (poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
    // Any event counts here, including an error or hangup after the child closes its input. The
    // write then fails (SIGPIPE is ignored) and the descriptor is closed.
    if (fds[2].revents != 0) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    int* outputs[2] = {&out_fd, &err_fd};
    std::string* texts[2] = {&result->out, &result->err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(*outputs[i], buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(*outputs[i]);
        *outputs[i] = -1;
      }
    }
  }
  // Success needs only both outputs at end of file; input left unwritten does not count against
  // it.
  bool finished = out_fd < 0 && err_fd < 0;
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  return finished;
}

}  // namespace

program_result run_program(const std::vector<std::string>& argv, const std::string& input,
                           int seconds) {
  program_result result;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec on every end, so the child receives only the three descriptors duplicated onto
  // 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return result;
  }
  // The test's end of standard input must not block: a child that writes a
  // lot before it reads everything would otherwise hold both sides up.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  // A child that stops reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that pump sees end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.status = 127;
    return result;
  }
  bool finished = pump(in[1], out[0], err[0], input, &result, now_ms() + seconds * 1000LL);
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Examples: an exit with status 3 gives 3; death by a signal gives -1; a timeout gives -1 even
  // if the child then exited normally.
  result.status = finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that fails to open leaves the stream empty, so an empty string is returned.
  bytes << in.rdbuf();
  return bytes.str();
}

temp_dir::temp_dir() {
  // mkdtemp replaces the Xs in place. On failure path_ stays empty and the destructor removes
  // nothing.
  char pattern[] = "/tmp/kdl-hostutils-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::write_file(const std::string& name, const std::string& bytes) const {
  std::string full = path_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the file is complete when its
  // path is returned.
  std::ofstream(full, std::ios::binary) << bytes;
  return full;
}
