#include "daemon_mgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "kdl_io.h"
#include "trace.h"
#include "unique_fd.h"

extern char** environ;

engine_mutex daemon_mgr::daemon_mgr_mutex;

namespace {

const char kDevNullFailure[] = "Unable to open /dev/null!\n";
const char kShell[] = "/bin/sh";
const char kDefaultPath[] = "/bin:/usr/bin";
// The child closes 3 .. kFirstKeptFd-1; the descriptor that carries its
// failure line to the engine's log sits at or above kFirstKeptFd.
const int kFirstKeptFd = 128;

// Everything the child needs between fork and exec. This process is
// threaded, so the child may only make async-signal-safe calls: no
// allocation, no formatting, no stdio, no execvp (which allocates). All of
// it is built beforehand and the child only reads it (and fills one slot).
struct exec_plan {
  char** argv = nullptr;
  // Full paths to try in order, as execvp would.
  std::vector<std::string> candidates;
  // "/bin/sh", <candidate, set in the child>, argv[1..], null: how execvp
  // runs a file the kernel does not recognise as a program.
  std::vector<char*> shell_argv;
  // The complete "Unable to exec" trace line; empty when the line is off.
  std::string failure_line;
  // A close-on-exec duplicate of the engine's standard output, which the
  // child has replaced by "/dev/null" by the time it would write the line.
  unique_fd log_fd;
};

std::vector<std::string> exec_candidates(const char* name) {
  std::vector<std::string> paths;
  if (name == nullptr || *name == '\0') return paths;
  if (strchr(name, '/') != nullptr) {
    paths.emplace_back(name);
    return paths;
  }
  const char* path = getenv("PATH");
  std::string_view rest = path != nullptr ? path : kDefaultPath;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // "./name" rather than the bare name, so that the shell fallback cannot
    // go searching PATH for it again.
    paths.push_back(std::string(dir.empty() ? std::string_view(".") : dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return paths;
}

std::vector<char*> exec_shell_argv(char** argv) {
  std::vector<char*> shell_argv{const_cast<char*>(kShell), nullptr};
  if (argv != nullptr && argv[0] != nullptr) {
    for (char** arg = argv + 1; *arg != nullptr; ++arg) shell_argv.push_back(*arg);
  }
  shell_argv.push_back(nullptr);
  return shell_argv;
}

std::string exec_failure_line(const char* signature, int line, const char* name) {
  if (!trace_enabled(kTraceError | kTraceFunction)) return {};
  static const char kFormat[] = "%s -- %s (%d): Unable to exec %s.\n";
  char stamp[32];
  trace_timestamp(stamp, sizeof stamp);
  if (name == nullptr) name = "(null)";
  int len = snprintf(nullptr, 0, kFormat, stamp, signature, line, name);
  if (len <= 0) return {};
  std::string text(static_cast<size_t>(len), '\0');
  snprintf(text.data(), text.size() + 1, kFormat, stamp, signature, line, name);
  return text;
}

exec_plan make_exec_plan(char** argv, const char* signature, int line) {
  exec_plan plan;
  plan.argv = argv;
  const char* name = argv != nullptr ? argv[0] : nullptr;
  plan.candidates = exec_candidates(name);
  plan.shell_argv = exec_shell_argv(argv);
  plan.failure_line = exec_failure_line(signature, line, name);
  if (!plan.failure_line.empty())
    plan.log_fd.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, kFirstKeptFd));
  return plan;
}

// Async-signal-safe. Tries the candidates the way execvp does: a missing or
// inaccessible file moves on to the next directory, any other error ends the
// search. Returns only when nothing could be executed, with the error execvp
// would report (EACCES if some candidate was found but not executable).
int exec_search(exec_plan& plan) {
  // Candidates exist only when argv holds a name, so argv is never null here.
  bool saw_eacces = false;
  for (const std::string& candidate : plan.candidates) {
    execve(candidate.c_str(), plan.argv, environ);
    if (errno == ENOEXEC) {
      plan.shell_argv[1] = const_cast<char*>(candidate.c_str());
      execve(kShell, plan.shell_argv.data(), environ);
    }
    switch (errno) {
      case EACCES:
        saw_eacces = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return errno;
    }
  }
  return saw_eacces ? EACCES : ENOENT;
}

// Async-signal-safe from here to exec or _exit.
[[noreturn]] void run_child(exec_plan& plan) {
  // The forking thread may have blocked signals (page workers block
  // SIGCHLD); a background program must not start with them blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // No owner types here: the child ends in exec or _exit, so no destructor
  // would run, and the descriptors to close are the whole inherited range.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    kdl_write_all(STDOUT_FILENO, kDevNullFailure, sizeof kDevNullFailure - 1);
  } else {
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
  }
  // Bare close(): in the child after fork, where only async-signal-safe
  // calls may run. Also closes null_fd itself when it landed above 2.
  for (int fd = 3; fd < kFirstKeptFd; ++fd) close(fd);

  // The failure line does not carry the error, so the result is not needed.
  exec_search(plan);
  if (plan.log_fd)
    kdl_write_all(plan.log_fd.get(), plan.failure_line.data(), plan.failure_line.size());
  _exit(255);
}

std::string error_reply(int code) {
  return "Err: " + std::to_string(code) + " (" + strerror(code) + ")\n";
}

}  // namespace

daemon_mgr::daemon_info::daemon_info(pid_t pid, char** argv)
    : pid(pid), argv(argv), running(true), retCode(0) {}

daemon_mgr::daemon_mgr() = default;

daemon_mgr::~daemon_mgr() { killRunning(); }

std::string daemon_mgr::startDaemon(char** argv) {
  TRACE_FN(kTraceFlow | kTraceFunction, "\n");
  // The record owns argv from here on, so every way out frees it.
  auto info = std::make_unique<daemon_info>(0, argv);
  exec_plan plan = make_exec_plan(argv, __PRETTY_FUNCTION__, __LINE__);

  pid_t child = fork();
  if (child == 0) run_child(plan);
  int fork_error = errno;
  plan.log_fd.reset();

  std::string reply;
  if (child < 0) {
    TRACE_FN(kTraceError | kTraceFunction, "Unable to fork\n");
    reply = std::string("Err: Unable to fork! (") + strerror(fork_error) + ")\n";
  } else {
    info->pid = child;
    long id;
    {
      CHECKED_LOCK(daemon_mgr_mutex);
      id = ++pid_counter;
      process_list.emplace(id, std::move(info));
    }
    TRACE(kTraceDaemon, "daemon: pid %ld (%d)\n", id, child);
    char text[256];
    snprintf(text, sizeof text, "%ld\n", id);
    reply = text;
  }
  TRACE_FN(kTraceFlow | kTraceFunction, "%s\n", reply.c_str());
  return reply;
}

std::string daemon_mgr::getPidStatus(long pid) {
  CHECKED_LOCK(daemon_mgr_mutex);
  auto it = process_list.find(pid);
  if (it == process_list.end()) return error_reply(ESRCH);
  const daemon_info& info = *it->second;

  std::string status =
      "Pid: " + std::to_string(pid) + "\nSystem Pid: " + std::to_string(info.pid) + "\nApp:";
  if (info.argv != nullptr) {
    for (char** arg = info.argv.get(); *arg != nullptr; ++arg) status.append(" ").append(*arg);
  }
  status += "\nRunning: ";
  if (info.running) return status + "True\n";
  return status + "False\nret: " + std::to_string(info.retCode) + "\n";
}

std::string daemon_mgr::killPid(long pid, int sig) {
  CHECKED_LOCK(daemon_mgr_mutex);
  auto it = process_list.find(pid);
  int code = ESRCH;
  // Until the reaper has collected it, an ended child is a zombie whose pid
  // cannot have been reused, so signalling it is safe.
  if (it != process_list.end() && it->second->running) code = kill(it->second->pid, sig);
  return error_reply(code);
}

int daemon_mgr::reaper() {
  CHECKED_LOCK(daemon_mgr_mutex);
  for (auto& [id, info] : process_list) {
    if (!info->running) {
      TRACE(kTraceDaemon, "dead %d\n", info->pid);
      continue;
    }
    int status = 0;
    pid_t ended = waitpid(info->pid, &status, WNOHANG);
    if (ended == 0) {
      TRACE(kTraceDaemon, "running %d\n", info->pid);
      continue;
    }
    // ended < 0 means ECHILD: the child is gone and nobody can collect it.
    // Keeping it "running" would let a later kill hit whatever process
    // reuses its pid.
    TRACE(kTraceDaemon, "reap %ld (%d)\n", id, info->pid);
    info->running = false;
    // A program ended by a signal did not succeed: 128 plus the signal's
    // number, as shells report it.
    info->retCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  return 0;
}

void daemon_mgr::killRunning() {
  CHECKED_LOCK(daemon_mgr_mutex);
  for (auto& [id, info] : process_list) {
    if (!info->running) continue;
    TRACE(kTraceDaemon, "kill %ld (%d)\n", id, info->pid);
    kill(info->pid, SIGKILL);
    info->running = false;
  }
}
