/*
 * Runs a program as a child process for tests and collects what it prints. run_child makes three
 * close-on-exec pipes and forks; in the child exec_child rewires descriptors and applies the
 * options before execve, while the parent closes the child's ends and hands its own ends to pump.
 * pump writes the input and reads both outputs until both end or the deadline passes, then
 * run_child kills a late child and reaps it. temp_dir makes and removes a scratch directory, and
 * find_program searches PATH.
 */
#include "child_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

#include "unique_fd.h"

extern char** environ;

namespace {

// Monotonic, so the deadline is not moved by clock changes.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Feeds the input and drains both outputs together, so that a child blocked
// on a full pipe can never hold up the other direction. Returns true when
// both outputs reached their end before the deadline.
// Closes the three descriptors before it returns.
bool pump(unique_fd in_fd, unique_fd out_fd, unique_fd err_fd, const std::string& input,
          child_result* result, long long deadline) {
  size_t written = 0;
  // Closing at once lets the child read end of file right away.
  if (input.empty()) in_fd.reset();
  char buf[65536];
  while (out_fd || err_fd) {
    struct pollfd fds[3] = {
        {out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {in_fd.get(), POLLOUT, 0}};
    long long left = deadline - now_ms();
    if (left <= 0) break;
    if (poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) {
      ssize_t n = write(in_fd.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A partial write keeps its offset; EAGAIN just waits for the next POLLOUT, while the last
      // byte or a hard error, such as EPIPE after the child has exited, closes the pipe.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_fd.reset();
    }
    unique_fd* outputs[2] = {&out_fd, &err_fd};
    std::string* texts[2] = {&result->out, &result->err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(outputs[i]->get(), buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        outputs[i]->reset();
      }
    }
  }
  return !out_fd && !err_fd;
}

// Only write and _exit are used: after fork the child may call only async-signal-safe functions,
// and _exit skips the parent's atexit handlers and stdio buffers.
[[noreturn]] void child_fail(int status, const char* what) {
  (void)!write(2, what, strlen(what));
  _exit(status);
}

// In the child: descriptors, user, directory, then exec.
[[noreturn]] void exec_child(const child_options& options, char** argv, char** envp, int in_fd,
                             int out_fd, int err_fd) {
  // The file replaces the pipe, so result.out stays empty.
  if (!options.stdout_path.empty()) {
    out_fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0) child_fail(kChildSetupFailed, "cannot open the output file\n");
  }
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
    child_fail(kChildSetupFailed, "dup2 failed\n");
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
    child_fail(kChildSetupFailed, "chdir failed\n");
  if (options.new_session && setsid() < 0) child_fail(kChildSetupFailed, "setsid failed\n");
  if (options.before_exec && !options.before_exec())
    child_fail(kChildSetupFailed, "child setup failed\n");
  // Groups are cleared before setgid and setuid, and setuid comes last, since afterwards the
  // process may no longer change its groups.
  if (options.uid >= 0) {
    gid_t gid = static_cast<gid_t>(options.uid);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
        setuid(static_cast<uid_t>(options.uid)) != 0)
      child_fail(kChildSetupFailed, "cannot change user\n");
  }
  // execve returns only on failure; 127 matches the status run_child gives when fork fails.
  execve(argv[0], argv, envp);
  child_fail(127, "exec failed\n");
}

}  // namespace

child_result run_child(const std::vector<std::string>& argv, const child_options& options) {
  child_result result;
  unique_pipe in, out, err;
  // The test's end of standard input must not block: a child that writes a
  // lot before it reads everything would otherwise hold both sides up.
  if (!in.open(O_CLOEXEC)) return result;
  // Only the test's write end is non-blocking; the child's read end stays blocking.
  fcntl(in.write_end.get(), F_SETFL, O_NONBLOCK);
  // Returns with status -1 and nothing run when a pipe cannot be made.
  if (!out.open(O_CLOEXEC) || !err.open(O_CLOEXEC)) return result;
  // A child that stops reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  // The pointers borrow from `argv`, environ and options.env, all alive until the exec in the
  // child.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (!options.drop_env || !options.drop_env(*e)) envp.push_back(*e);
  for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Programs start with the default SIGPIPE action, as from a shell.
    signal(SIGPIPE, SIG_DFL);
    exec_child(options, args.data(), envp.data(), in.read_end.get(), out.write_end.get(),
               err.write_end.get());
  }
  // The parent's copies of the child's ends must be closed: while a write end stays open here, its
  // output never reaches end of file and pump would wait until the deadline.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  if (pid < 0) {
    result.status = 127;
    return result;
  }
  bool finished = pump(std::move(in.write_end), std::move(out.read_end), std::move(err.read_end),
                       options.input, &result, now_ms() + options.seconds * 1000LL);
  // The kill lets waitpid return for a child that would otherwise keep running.
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed or late child gives -1: after SIGKILL, WIFEXITED is false.
  result.status = finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

temp_dir::temp_dir() {
  // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
  // nothing.
  char pattern[] = "/tmp/kdl-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::write_file(const std::string& name, const std::string& bytes,
                                 mode_t mode) const {
  std::string full = path_ + "/" + name;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ignored);
  std::ofstream(full, std::ios::binary) << bytes;
  chmod(full.c_str(), mode);
  return full;
}

std::string find_program(const std::string& name) {
  const char* path = getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // With PATH "/a:/b", /a/name is tried, then /b/name; on the last entry `end` is npos and substr
  // takes the rest.
  for (size_t start = 0;;) {
    const size_t end = dirs.find(':', start);
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}
