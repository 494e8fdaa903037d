/*
 * Tests the daemon manager by starting real programs (/bin/true, sleep, shell scripts) and
 * checking the exact replies and status texts it gives. Status only changes in reaper passes, so
 * wait_until_ended polls reaper and getPidStatus until a program has ended. Every test makes its
 * own manager, so the first id it hands out is always 1. The fixture gives each test a fresh
 * temporary directory for scripts and output files and removes it afterwards. environment_guard
 * restores PATH and the working directory after the PATH search test changes them.
 */
#include "daemon_mgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;

// Builds a vector the way the protocol tokenizer does: a malloc'd array of
// strdup'd strings ending in a null slot. startDaemon takes it over.
char** make_argv(const std::vector<std::string>& args) {
  // One slot more than there are arguments, for the closing null: {"/bin/true"} gets 2 slots, and
  // {} gets a single null slot, the empty vector that startDaemon accepts.
  char** argv = static_cast<char**>(malloc((args.size() + 1) * sizeof(char*)));
  for (size_t i = 0; i < args.size(); ++i) argv[i] = strdup(args[i].c_str());
  argv[args.size()] = nullptr;
  return argv;
}

// Runs reaper passes until `id` is no longer running, for at most about five
// minutes so that a broken child cannot hang the test. Returns the last
// status text.
std::string wait_until_ended(daemon_mgr& mgr, long id) {
  std::string status;
  // 60000 attempts with a 5 ms sleep each gives 300 s of sleeping. The reaper pass has to come
  // before the status read, because only a reaper pass marks a program ended. An Err reply for an
  // unknown id also lacks "Running: True", so it ends the loop at once.
  for (int attempt = 0; attempt < 60000; ++attempt) {
    mgr.reaper();
    status = mgr.getPidStatus(id);
    if (status.find("Running: True\n") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// The system pid in a status text, or 0 when there is none.
pid_t system_pid(const std::string& status) {
  std::smatch m;
  static const std::regex kPid("System Pid: ([0-9]+)\n");
  // An Err reply has no such line, so the result is 0, which the callers reject with ASSERT_GT or
  // EXPECT_GT.
  return std::regex_search(status, m, kPid) ? static_cast<pid_t>(std::stol(m[1])) : 0;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path);
  // nullopt keeps "never written" apart from "written empty"; PathSearch relies on this to show
  // that a program did not run.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before chmod sets the exact mode.
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Restores PATH and the working directory however the test leaves.
class environment_guard {
 public:
  environment_guard() : cwd_(fs::current_path()) {
    const char* path = getenv("PATH");
    // An unset PATH stays nullopt, not empty, so the destructor can unset it again instead of
    // leaving an empty PATH behind.
    if (path != nullptr) path_ = path;
  }
  ~environment_guard() {
    fs::current_path(cwd_);
    if (path_.has_value()) {
      setenv("PATH", path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  environment_guard(const environment_guard&) = delete;
  environment_guard& operator=(const environment_guard&) = delete;

 private:
  fs::path cwd_;
  std::optional<std::string> path_;
};

int open_descriptor_count() {
  // The directory iterator holds one descriptor of its own while it counts, and it does so in
  // every call, so two counts can be compared directly.
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class DaemonMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/daemon_mgr_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(DaemonMgrTest, IdsCountFromOne) {
  daemon_mgr mgr;
  EXPECT_EQ(mgr.startDaemon(make_argv({"/bin/true"})), "1\n");
  EXPECT_EQ(mgr.startDaemon(make_argv({"/bin/true"})), "2\n");
  EXPECT_NE(wait_until_ended(mgr, 1).find("Running: False\n"), std::string::npos);
  EXPECT_NE(wait_until_ended(mgr, 2).find("Running: False\n"), std::string::npos);
}

TEST_F(DaemonMgrTest, IdsNeverHandedOutAreUnknown) {
  daemon_mgr mgr;
  ASSERT_EQ(mgr.startDaemon(make_argv({"/bin/true"})), "1\n");
  wait_until_ended(mgr, 1);
  // These are ids that were never handed out: zero, negative values, the next unused id and the
  // extremes. Each gets the same ESRCH reply from both calls.
  for (long id : {0L, -1L, 2L, 42L, LONG_MAX, LONG_MIN}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mgr.getPidStatus(id), "Err: 3 (No such process)\n");
    EXPECT_EQ(mgr.killPid(id, SIGKILL), "Err: 3 (No such process)\n");
  }
}

TEST_F(DaemonMgrTest, StatusOfEndedProgram) {
  struct Case {
    const char* title;
    const char* tail;  // what the program does after recording its pid
    int ret;
  };
  const Case cases[] = {
      {"exit status", "exit 7", 7},
      {"success", "exit 0", 0},
      // A program killed by a signal was reported as "ret: 0", a success.
      {"ended by a signal counts as 128 plus its number", "kill -9 $$", 128 + SIGKILL},
      {"ended by SIGTERM", "kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string pid_file = dir_ / "pid";
    // The script runs as `sh -c script sh pid_file`, so "$1" is pid_file. echo writes the shell's
    // pid followed by a newline, and that newline is what ends the "System Pid:" line in the
    // expected text below. "kill -9 $$" ends the shell itself, which gives 128 + 9 = 137.
    const std::string script = std::string("echo $$ > \"$1\"; ") + c.tail;
    daemon_mgr mgr;
    ASSERT_EQ(mgr.startDaemon(make_argv({"/bin/sh", "-c", script, "sh", pid_file})), "1\n");

    std::string status = wait_until_ended(mgr, 1);
    std::optional<std::string> pid = read_file(pid_file);
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(status, "Pid: 1\nSystem Pid: " + *pid + "App: /bin/sh -c " + script + " sh " +
                          pid_file + "\nRunning: False\nret: " + std::to_string(c.ret) + "\n");
    fs::remove(pid_file);
  }
}

TEST_F(DaemonMgrTest, UnrunnableProgramStillGetsAnIdAndExits255) {
  write_file(dir_ / "data", "not a program\n", 0644);
  struct Case {
    const char* title;
    std::vector<std::string> argv;
    std::string app;
  };
  const Case cases[] = {
      {"empty vector", {}, "App:\n"},
      {"empty name", {""}, "App: \n"},
      {"missing absolute path", {"/nonexistent/program", "x"}, "App: /nonexistent/program x\n"},
      {"name not on PATH", {"no-such-program-anywhere"}, "App: no-such-program-anywhere\n"},
      {"not executable", {(dir_ / "data").string()}, "App: " + (dir_ / "data").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    daemon_mgr mgr;
    ASSERT_EQ(mgr.startDaemon(make_argv(c.argv)), "1\n");
    std::string status = wait_until_ended(mgr, 1);
    pid_t pid = system_pid(status);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(status, "Pid: 1\nSystem Pid: " + std::to_string(pid) + "\n" + c.app +
                          "Running: False\nret: 255\n");
  }
}

TEST_F(DaemonMgrTest, KillRunningProgram) {
  daemon_mgr mgr;
  ASSERT_EQ(mgr.startDaemon(make_argv({"sleep", "60"})), "1\n");
  std::string status = mgr.getPidStatus(1);
  pid_t pid = system_pid(status);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(status,
            "Pid: 1\nSystem Pid: " + std::to_string(pid) + "\nApp: sleep 60\nRunning: True\n");

  // killPid always answers in the error form, so a signal that was sent reads "Err: 0 (Success)".
  // The reaper then records 128 + SIGKILL = 137. After that the program is no longer running, so a
  // second kill gets ESRCH.
  EXPECT_EQ(mgr.killPid(1, SIGKILL), "Err: 0 (Success)\n");
  EXPECT_EQ(wait_until_ended(mgr, 1), "Pid: 1\nSystem Pid: " + std::to_string(pid) +
                                          "\nApp: sleep 60\nRunning: False\nret: 137\n");
  EXPECT_EQ(mgr.killPid(1, SIGKILL), "Err: 3 (No such process)\n");
}

TEST_F(DaemonMgrTest, FailedSignalAnswersMinusOne) {
  daemon_mgr mgr;
  ASSERT_EQ(mgr.startDaemon(make_argv({"sleep", "60"})), "1\n");
  // Signal 1000 is invalid, so kill returns -1. killPid reports that return value, not errno, and
  // strerror(-1) gives the C library's text for an unknown code. running is not touched, so the
  // program is still killed afterwards.
  EXPECT_EQ(mgr.killPid(1, 1000), "Err: -1 (Unknown error -1)\n");
  EXPECT_NE(mgr.getPidStatus(1).find("Running: True\n"), std::string::npos);
  EXPECT_EQ(mgr.killPid(1, SIGKILL), "Err: 0 (Success)\n");
  EXPECT_NE(wait_until_ended(mgr, 1).find("Running: False\nret: 137\n"), std::string::npos);
}

TEST_F(DaemonMgrTest, PathSearch) {
  // Each copy of "tool" writes its own label into the file named by $1.
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  fs::create_directory(dir_ / "cwd");
  // a/tool is not executable (EACCES, skipped), b/tool and cwd/tool are, and b/plain has no "#!"
  // line, so execve fails with ENOEXEC and the file is run through /bin/sh.
  write_file(dir_ / "a" / "tool", "#!/bin/sh\necho a > \"$1\"\n", 0644);
  write_file(dir_ / "b" / "tool", "#!/bin/sh\necho b > \"$1\"\n", 0755);
  write_file(dir_ / "cwd" / "tool", "#!/bin/sh\necho cwd > \"$1\"\n", 0755);
  write_file(dir_ / "b" / "plain", "echo plain > \"$1\"\n", 0755);

  struct Case {
    const char* title;
    const char* path;  // "@" stands for the test directory; null unsets PATH
    const char* name;
    int ret;
    const char* label;  // null: the program must not have run
  };
  const Case cases[] = {
      {"first match wins", "@/b:@/cwd", "tool", 0, "b"},
      {"not executable is skipped", "@/a:@/b", "tool", 0, "b"},
      {"missing directory is skipped", "@/none:@/b", "tool", 0, "b"},
      {"empty entry is the current directory", "@/none::@/b", "tool", 0, "cwd"},
      {"leading empty entry", ":@/b", "tool", 0, "cwd"},
      {"trailing empty entry", "@/none:", "tool", 0, "cwd"},
      {"only a non-executable match", "@/a", "tool", 255, nullptr},
      {"name with a slash is not searched", "@/b", "./tool", 0, "cwd"},
      {"file without #! runs through /bin/sh", "@/b", "plain", 0, "plain"},
      {"unset PATH does not search the current directory", nullptr, "tool", 255, nullptr},
      {"unset PATH searches /bin:/usr/bin", nullptr, "true", 0, nullptr},
  };

  environment_guard guard;
  // Empty PATH entries and "./tool" resolve against this directory; the guard restores the old one
  // even when an ASSERT leaves the test early.
  fs::current_path(dir_ / "cwd");
  const std::string marker = dir_ / "marker";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.path == nullptr) {
      unsetenv("PATH");
    } else {
      // Replaces every "@" with the test directory, for example ":@/b" becomes ":<dir>/b".
      setenv("PATH", std::regex_replace(c.path, std::regex("@"), dir_.string()).c_str(), 1);
    }
    daemon_mgr mgr;
    ASSERT_EQ(mgr.startDaemon(make_argv({c.name, marker})), "1\n");

    std::string status = wait_until_ended(mgr, 1);
    EXPECT_NE(status.find("Running: False\nret: " + std::to_string(c.ret) + "\n"),
              std::string::npos)
        << status;
    std::optional<std::string> label = read_file(marker);
    if (c.label == nullptr) {
      EXPECT_FALSE(label.has_value());
    } else {
      EXPECT_EQ(label, std::string(c.label) + "\n");
    }
    // Removed so that the next case cannot read a label left over from this one.
    fs::remove(marker);
  }
}

TEST_F(DaemonMgrTest, ChildHasStandardDescriptorsOnDevNullAndNothingBelow128) {
  // A descriptor the engine forgot to mark close-on-exec must not reach the
  // program.
  const unique_fd leaked(open("/dev/zero", O_RDONLY));
  ASSERT_TRUE(leaked);
  const unique_fd leaked_high(dup2(leaked.get(), 100));
  ASSERT_EQ(leaked_high.get(), 100);

  // The subshell lists the descriptors of the started shell itself, before
  // any redirection of its own.
  const std::string listing = dir_ / "fds";
  daemon_mgr mgr;
  ASSERT_EQ(
      mgr.startDaemon(make_argv({"/bin/sh", "-c", "(ls -l /proc/$$/fd > \"$1\")", "sh", listing})),
      "1\n");
  std::string status = wait_until_ended(mgr, 1);
  EXPECT_NE(status.find("ret: 0\n"), std::string::npos) << status;

  std::optional<std::string> text = read_file(listing);
  ASSERT_TRUE(text.has_value());
  static const std::regex kEntry(R"(([0-9]+) -> (.*))");
  std::vector<int> standard;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // The "total" line of ls -l has no "N -> target" part and is skipped.
    if (!std::regex_search(line, m, kEntry)) continue;
    int fd = std::stoi(m[1]);
    SCOPED_TRACE(line);
    // The lower bound of kFirstKeptFd in daemon_mgr.cc is 128: inside 3 to 127 nothing may reach
    // the program.
    EXPECT_FALSE(fd >= 3 && fd < 128);
    if (fd < 3) {
      EXPECT_EQ(m[2], "/dev/null");
      standard.push_back(fd);
    }
  }
  EXPECT_EQ(standard, (std::vector<int>{0, 1, 2}));
}

TEST_F(DaemonMgrTest, UnableToExecLineReachesEngineStandardOutput) {
  struct Case {
    const char* title;
    std::vector<std::string> argv;
    const char* name;
  };
  const Case cases[] = {
      {"missing program", {"/nonexistent/program", "arg"}, "/nonexistent/program"},
      {"empty vector", {}, "(null)"},
  };
  const std::string log = dir_ / "log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    daemon_mgr mgr;
    int before = open_descriptor_count();

    // The flush keeps earlier buffered test output out of the log. The one after startDaemon sends
    // anything buffered while descriptor 1 was redirected into the log, not to the restored
    // output.
    fflush(stdout);
    unique_fd saved_stdout(dup(STDOUT_FILENO));
    {
      const unique_fd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      // The inner scope closes this descriptor right after dup2, so only descriptor 1 refers to
      // the log when startDaemon duplicates it for the child.
      ASSERT_TRUE(log_fd);
      dup2(log_fd.get(), STDOUT_FILENO);
    }
    std::string reply = mgr.startDaemon(make_argv(c.argv));
    fflush(stdout);
    dup2(saved_stdout.get(), STDOUT_FILENO);
    // The saved copy is closed so that the descriptor count can match the one taken before.
    saved_stdout.reset();

    ASSERT_EQ(reply, "1\n");
    // startDaemon resets the plan's duplicate of standard output right after fork, so no extra
    // descriptor remains in the engine.
    EXPECT_EQ(open_descriptor_count(), before);  // the engine keeps no copy of its log
    EXPECT_NE(wait_until_ended(mgr, 1).find("ret: 255\n"), std::string::npos);

    std::optional<std::string> text = read_file(log);
    ASSERT_TRUE(text.has_value());
    // regex_match against the whole text requires the log to hold exactly this one line. The
    // groups are the function signature, the line number and the program name; for an empty vector
    // exec_failure_line writes "(null)".
    static const std::regex kLine(
        R"(^[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} -- (.+) \(([0-9]+)\): )"
        R"(Unable to exec (.*)\.\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*text, m, kLine)) << *text;
    EXPECT_NE(m[1].str().find("daemon_mgr::startDaemon("), std::string::npos) << m[1];
    EXPECT_EQ(m[3], c.name);
  }
}

TEST_F(DaemonMgrTest, ChildKeepsIgnoredSignalsAndStartsUnblocked) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_int;
  // An ignored disposition survives exec and run_child does not reset it, so SIGINT should still
  // show as ignored in the program. Blocked signals, in contrast, are cleared by the child's
  // sigprocmask.
  ASSERT_EQ(sigaction(SIGINT, &ignore, &saved_int), 0);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);

  const std::string out = dir_ / "signals";
  daemon_mgr mgr;
  std::string reply = mgr.startDaemon(make_argv(
      {"/bin/sh", "-c", "exec grep -E '^Sig(Ign|Blk):' /proc/self/status > \"$1\"", "sh", out}));
  // Restored straight after startDaemon and before any ASSERT, so a failing check cannot leave the
  // test process with SIGINT ignored or SIGUSR2 blocked.
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGINT, &saved_int, nullptr);
  ASSERT_EQ(reply, "1\n");
  EXPECT_NE(wait_until_ended(mgr, 1).find("ret: 0\n"), std::string::npos);

  std::optional<std::string> text = read_file(out);
  ASSERT_TRUE(text.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*text, m, std::regex("SigBlk:\\s*([0-9a-f]+)"))) << *text;
  EXPECT_EQ(std::stoull(m[1], nullptr, 16), 0u);
  ASSERT_TRUE(std::regex_search(*text, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << *text;
  // SigIgn is a hex mask in which signal n is bit n - 1; for SIGINT (2) that is 0x2.
  EXPECT_NE(std::stoull(m[1], nullptr, 16) & (1ull << (SIGINT - 1)), 0u);
}

TEST_F(DaemonMgrTest, KillRunningStopsProgramsWithoutCollectingThem) {
  daemon_mgr mgr;
  ASSERT_EQ(mgr.startDaemon(make_argv({"sleep", "60"})), "1\n");
  pid_t pid = system_pid(mgr.getPidStatus(1));
  ASSERT_GT(pid, 0);

  // killRunning marks the program ended without waiting for it, so retCode stays 0 and the status
  // says "ret: 0" although SIGKILL ended it.
  mgr.killRunning();
  EXPECT_EQ(mgr.getPidStatus(1), "Pid: 1\nSystem Pid: " + std::to_string(pid) +
                                     "\nApp: sleep 60\nRunning: False\nret: 0\n");
  EXPECT_EQ(mgr.killPid(1, SIGKILL), "Err: 3 (No such process)\n");

  int wstatus = 0;
  // No reaper pass ran after killRunning, so the zombie is still there to be collected here with a
  // blocking wait.
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(wstatus));
  EXPECT_EQ(WTERMSIG(wstatus), SIGKILL);
}

TEST_F(DaemonMgrTest, DestroyingTheManagerKillsRunningPrograms) {
  std::vector<pid_t> pids;
  {
    daemon_mgr mgr;
    ASSERT_EQ(mgr.startDaemon(make_argv({"sleep", "60"})), "1\n");
    ASSERT_EQ(mgr.startDaemon(make_argv({"/bin/true"})), "2\n");
    ASSERT_EQ(mgr.startDaemon(make_argv({"sleep", "60"})), "3\n");
    // Id 2 is waited for so that only ids 1 and 3 are running when the manager goes. kill with
    // signal 0 checks they exist, and the waits after the scope show that the destructor sent them
    // SIGKILL.
    wait_until_ended(mgr, 2);
    for (long id : {1L, 3L}) {
      pids.push_back(system_pid(mgr.getPidStatus(id)));
      ASSERT_GT(pids.back(), 0);
      EXPECT_EQ(kill(pids.back(), 0), 0);
    }
  }
  for (pid_t pid : pids) {
    SCOPED_TRACE(pid);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus));
    EXPECT_EQ(WTERMSIG(wstatus), SIGKILL);
  }
}

}  // namespace
