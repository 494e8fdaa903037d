/*
 * Runs programs under test as child processes, waits for them and for any processes they leave
 * behind, and reads trace files back. run_traced_with makes this process a child subreaper so
 * leftover writer processes are reaped here. It spawns the program with redirected output and
 * default signal handling, then polls until exit, a ready callback or a deadline. Afterwards it
 * reaps every remaining descendant into writer_status. trace_files finds the per-thread files by
 * name and modification time, and traced_program_test keeps each run's pid so TearDown can remove
 * its files.
 */
#include "trace_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fast_trace.h"
#include "kernel_tracer.h"
#include "test_files.h"
#include "unique_fd.h"

// The process environment, copied by child_environment.
extern char** environ;

namespace trace_test {
namespace {

namespace fs = std::filesystem;
using steady_clock = std::chrono::steady_clock;

// A little before this test program started. The trace directory is shared
// and process ids come round again, so a file older than that was left by an
// earlier run, perhaps by a process whose id has since gone to one of ours.
// The margin covers the coarse clock the kernel stamps files with.
const time_t kFilesFrom = time(nullptr) - 2;

// Whether the directory entry at `path` (a link itself, not what it names)
// was made or changed since this test program started.
bool made_by_this_run(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_mtime >= kFilesFrom;
}

// Whether orphaned grandchildren come to this process: a child leaves one
// behind. For a process made a subreaper before it started, where the prctl
// call is refused (qemu-user, which runs the ARM tests behind the host's
// run-as-subreaper).
bool adopts_orphans() {
  // The grandchild blocks reading this pipe, so it is still running when its parent exits and
  // becomes an orphan. Closing the write end later ends it.
  unique_pipe hold;
  if (!hold.open(O_CLOEXEC)) return false;
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      char byte;
      // After fork only async-signal-safe calls: the owners' destructors
      // never run here (_exit), so the write end is closed by hand.
      close(hold.write_end.get());
      (void)!read(hold.read_end.get(), &byte, 1);  // until the test lets go
      _exit(0);
    }
    _exit(0);
  }
  // The parent needs only the write end; once every write end is closed, the grandchild's read
  // returns 0.
  hold.read_end.reset();
  int status = 0;
  // child > 0 keeps a failed fork (-1) from turning the wait into a wait for any child.
  const bool child_done = child > 0 && waitpid(child, &status, 0) == child;
  hold.write_end.reset();  // lets the grandchild end
  // Succeeds only if the grandchild was handed to this process; otherwise waitpid(-1) finds no
  // child.
  return child_done && waitpid(-1, &status, 0) > 0;
}

void become_subreaper() {
  // Static, so prctl and the fallback probe run once per process and later calls reuse the result;
  // errno is captured for the failure message.
  static const int error = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno;
  // The short-circuit runs the orphan probe only when prctl was refused.
  static const bool done = error == 0 || adopts_orphans();
  ASSERT_TRUE(done) << "prctl(PR_SET_CHILD_SUBREAPER): " << std::strerror(error);
}

// Every child of every thread of this process, from /proc.
std::vector<pid_t> child_pids() {
  std::vector<pid_t> children;
  // Each thread lists the children it forked in its own task directory, so every thread is read.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (long pid; in >> pid;) children.push_back(static_cast<pid_t>(pid));
  }
  return children;
}

void kill_children() {
  // Sends SIGKILL to each child; the callers' wait loops reap them afterwards.
  for (pid_t pid : child_pids()) kill(pid, SIGKILL);
}

// Waits for `pid` (or any child when -1) until `deadline`; returns the pid
// reaped, 0 at the deadline, -1 when there is no child left.
pid_t wait_until(pid_t pid, int* status, steady_clock::time_point deadline) {
  for (;;) {
    const pid_t reaped = waitpid(pid, status, WNOHANG);
    // Every waitpid error, no children left included, is reported as -1.
    if (reaped != 0) return reaped < 0 ? -1 : reaped;
    if (steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // An inherited tracer log variable is dropped, so only one passed in `extra` reaches the child.
  const std::string skip = std::string(KERNEL_TRACER_LOG_ENV) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, skip.c_str(), skip.size()) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into `strings`, which must stay alive and unchanged until posix_spawn has
// used them; the final null ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

traced_run run_traced(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int deadline_seconds) {
  run_options options;
  options.env = env;
  options.deadline_seconds = deadline_seconds;
  return run_traced_with(argv, options);
}

traced_run run_traced_with(const std::vector<std::string>& argv, const run_options& options) {
  traced_run run;
  become_subreaper();
  char dir_pattern[] = "/tmp/trace_run.XXXXXX";
  if (mkdtemp(dir_pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return run;
  }
  const fs::path dir = dir_pattern;
  const std::string out_path = dir / "out", err_path = dir / "err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a child that reads input gets end of file and does not
  // wait.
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
  // The child starts with every signal at its default action and none blocked, so the stop signal
  // ends it even if this test process ignores or blocks that signal.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = child_environment(options.env);
  auto arg_pointers = c_strings(args);
  auto env_pointers = c_strings(environment);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so args[0] must be a path.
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

  // One deadline covers both the program and the processes it leaves behind.
  const auto deadline = steady_clock::now() + std::chrono::seconds(options.deadline_seconds);
  for (;;) {
    const pid_t reaped = waitpid(pid, &run.status, WNOHANG);
    // Any nonzero result ends the poll: the pid once the program has exited, or -1 on error.
    if (reaped != 0) break;
    if (steady_clock::now() >= deadline) {
      run.killed = true;
      kill_children();
      waitpid(pid, &run.status, 0);
      break;
    }
    // `ready` is polled only until the stop signal has been sent once.
    if (options.ready && !run.stopped && options.ready(pid)) {
      kill(pid, options.stop_signal);
      run.stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Reaps every other descendant until none is left; each status counts as a writer's. At the
  // deadline it kills the remaining children and keeps reaping.
  for (;;) {
    int status = 0;
    const pid_t reaped = wait_until(-1, &status, deadline);
    if (reaped < 0) break;
    if (reaped == 0) {
      run.killed = true;
      kill_children();
      continue;
    }
    run.writer_status.push_back(status);
  }
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  fs::remove_all(dir);
  // Set when either wait loop reached the deadline.
  EXPECT_FALSE(run.killed) << args[0] << " or a writer process outlived the deadline";
  return run;
}

std::map<long, std::string> trace_files(long pid) {
  std::map<long, std::string> files;
  std::error_code ec;
  // The error_code overload makes a missing directory yield no files instead of throwing.
  for (const auto& entry : fs::directory_iterator(LTT_TRACE_DIRECTORY, ec)) {
    const std::string name = entry.path().filename();
    long tid = 0, file_pid = 0;
    unsigned long long time = 0;
    char extra = 0;
    // Exactly 3 conversions means the name ends right after the number; any trailing character
    // fills `extra` and gives 4. For example, the prefix followed by "123.456.789" gives tid 123
    // and pid 456.
    if (std::sscanf(name.c_str(), LTT_TRACE_FILE_PREFIX "%ld.%ld.%llu%c", &tid, &file_pid, &time,
                    &extra) == 3 &&
        file_pid == pid && made_by_this_run(entry.path())) {
      // A second file for the same thread is reported, and the later entry replaces the earlier
      // one.
      EXPECT_EQ(files.count(tid), 0u) << "two files for thread " << tid;
      files[tid] = entry.path();
    }
  }
  return files;
}

void remove_trace_files(long pid) {
  for (const auto& [tid, path] : trace_files(pid)) fs::remove(path);
}

std::vector<trace_file::subbuffer_record> decode_trace(const std::string& path) {
  std::vector<trace_file::subbuffer_record> subbuffers;
  std::string err;
  // On a read failure the error is reported, and whatever sub-buffers were decoded are still
  // returned.
  EXPECT_TRUE(trace_file::read_trace(path, &subbuffers, &err)) << err;
  return subbuffers;
}

std::vector<trace_file::event_record> all_events(
    const std::vector<trace_file::subbuffer_record>& subbuffers) {
  std::vector<trace_file::event_record> events;
  for (const auto& s : subbuffers) events.insert(events.end(), s.events.begin(), s.events.end());
  return events;
}

std::vector<trace_file::event_record> file_events(const std::string& path) {
  return all_events(decode_trace(path));
}

uint32_t first_word(const trace_file::event_record& event) {
  uint32_t word = 0;
  // A payload shorter than 4 bytes gives 0; the bytes are read in host order.
  if (event.payload.size() >= 4) std::memcpy(&word, event.payload.data(), 4);
  return word;
}

std::string hex_bytes(const void* data, size_t size) {
  std::string hex;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    // Three bytes hold two hex digits and the terminating null.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<const uint8_t*>(data)[i]);
    hex += digits;
  }
  return hex;
}

void expect_writers_exited(const traced_run& run, size_t writers) {
  EXPECT_EQ(run.writer_status.size(), writers);
  for (int status : run.writer_status)
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
}

std::string field_after(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The line must start with the key followed by a space. The rest of the first such line is
    // returned; with no match the result is "", the same as an empty value.
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

void traced_program_test::TearDown() {
  for (long pid : pids_) remove_trace_files(pid);
}

traced_run traced_program_test::run_program(const std::vector<std::string>& argv,
                                            const run_options& options) {
  traced_run run = run_traced_with(argv, options);
  // The pid is recorded even when the spawn failed and left it 0.
  pids_.push_back(run.pid);
  return run;
}

traced_run traced_program_test::run_with_env(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env) {
  run_options options;
  options.env = env;
  return run_program(argv, options);
}

}  // namespace trace_test
