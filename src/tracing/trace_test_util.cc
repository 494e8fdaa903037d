#include "trace_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fast_trace.h"
#include "kernel_tracer.h"

extern char** environ;

namespace trace_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether orphaned grandchildren come to this process: a child leaves one
// behind. For a process made a subreaper before it started, where the prctl
// call is refused (qemu-user, which runs the ARM tests behind the host's
// run-as-subreaper).
bool AdoptsOrphans() {
  int hold[2];
  if (pipe(hold) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      char byte;
      close(hold[1]);
      (void)!read(hold[0], &byte, 1);  // until the test lets go
      _exit(0);
    }
    _exit(0);
  }
  close(hold[0]);
  int status = 0;
  const bool child_done = child > 0 && waitpid(child, &status, 0) == child;
  close(hold[1]);
  return child_done && waitpid(-1, &status, 0) > 0;
}

void BecomeSubreaper() {
  static const int error = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno;
  static const bool done = error == 0 || AdoptsOrphans();
  ASSERT_TRUE(done) << "prctl(PR_SET_CHILD_SUBREAPER): " << std::strerror(error);
}

// Every child of every thread of this process, from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (long pid; in >> pid;) children.push_back(static_cast<pid_t>(pid));
  }
  return children;
}

void KillChildren() {
  for (pid_t pid : Children()) kill(pid, SIGKILL);
}

// Waits for `pid` (or any child when -1) until `deadline`; returns the pid
// reaped, 0 at the deadline, -1 when there is no child left.
pid_t WaitUntil(pid_t pid, int* status, Clock::time_point deadline) {
  for (;;) {
    const pid_t reaped = waitpid(pid, status, WNOHANG);
    if (reaped != 0) return reaped < 0 ? -1 : reaped;
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  const std::string skip = std::string(KERNEL_TRACER_LOG_ENV) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, skip.c_str(), skip.size()) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

TracedRun RunTraced(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int deadline_seconds) {
  RunOptions options;
  options.env = env;
  options.deadline_seconds = deadline_seconds;
  return RunTracedWith(argv, options);
}

TracedRun RunTracedWith(const std::vector<std::string>& argv, const RunOptions& options) {
  TracedRun run;
  BecomeSubreaper();
  char dir_pattern[] = "/tmp/trace_run.XXXXXX";
  if (mkdtemp(dir_pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return run;
  }
  const fs::path dir = dir_pattern;
  const std::string out_path = dir / "out", err_path = dir / "err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = Environment(options.env);
  auto arg_pointers = Pointers(args);
  auto env_pointers = Pointers(environment);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(),
                                env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(error);
    fs::remove_all(dir);
    return run;
  }
  run.pid = pid;

  const auto deadline = Clock::now() + std::chrono::seconds(options.deadline_seconds);
  for (;;) {
    const pid_t reaped = waitpid(pid, &run.status, WNOHANG);
    if (reaped != 0) break;
    if (Clock::now() >= deadline) {
      run.killed = true;
      KillChildren();
      waitpid(pid, &run.status, 0);
      break;
    }
    if (options.ready && !run.stopped && options.ready(pid)) {
      kill(pid, options.stop_signal);
      run.stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (;;) {
    int status = 0;
    const pid_t reaped = WaitUntil(-1, &status, deadline);
    if (reaped < 0) break;
    if (reaped == 0) {
      run.killed = true;
      KillChildren();
      continue;
    }
    run.writer_status.push_back(status);
  }
  run.out = ReadAll(out_path);
  run.err = ReadAll(err_path);
  fs::remove_all(dir);
  EXPECT_FALSE(run.killed) << args[0] << " or a writer process outlived the deadline";
  return run;
}

std::map<long, std::string> TraceFiles(long pid) {
  std::map<long, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(LTT_TRACE_DIRECTORY, ec)) {
    const std::string name = entry.path().filename();
    long tid = 0, file_pid = 0;
    unsigned long long time = 0;
    char extra = 0;
    if (std::sscanf(name.c_str(), LTT_TRACE_FILE_PREFIX "%ld.%ld.%llu%c", &tid, &file_pid, &time,
                    &extra) == 3 &&
        file_pid == pid) {
      EXPECT_EQ(files.count(tid), 0u) << "two files for thread " << tid;
      files[tid] = entry.path();
    }
  }
  return files;
}

void RemoveTraceFiles(long pid) {
  for (const auto& [tid, path] : TraceFiles(pid)) fs::remove(path);
}

std::vector<trace_file::Subbuffer> Decode(const std::string& path) {
  std::vector<trace_file::Subbuffer> subbuffers;
  std::string err;
  EXPECT_TRUE(trace_file::read_trace(path, &subbuffers, &err)) << err;
  return subbuffers;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace trace_test
