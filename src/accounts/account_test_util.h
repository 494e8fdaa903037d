// Helpers for the account manager's tests: a temporary directory per test,
// whole-file reads and writes, and running a program with its output caught.
#ifndef KDL_ACCOUNTS_ACCOUNT_TEST_UTIL_H_
#define KDL_ACCOUNTS_ACCOUNT_TEST_UTIL_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "account_manager.h"
#include "test_files.h"
#include "unique_fd.h"

namespace account_test {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kdl-accounts-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& root() const { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using ::read_file;

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Starts `args` without waiting, its outputs going to `out` and `err`
// (files). Returns the process ID; collect it with finish_program.
inline pid_t start_program(const std::vector<std::string>& args, const std::string& out,
                           const std::string& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for a process of start_program: its exit status, or -1 when it did
// not exit normally.
inline int finish_program(pid_t pid) {
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid) return -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

struct Run {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A user without rights to root's files, for tests of refused writes: root
// may write anything. 0 (run as we are) when we are not root.
inline uid_t unprivileged_user() { return geteuid() == 0 ? 65534 : 0; }

// Runs `args` (args[0] the program path) with `input` on standard input,
// collecting both outputs. A non-zero `file_size_limit` caps the size of the
// files the program may write (RLIMIT_FSIZE), to make a write fail part-way.
// A non-zero `user` runs it as that user (and group of the same number).
inline Run run_program(const std::vector<std::string>& args, const std::string& input = "",
                       rlim_t file_size_limit = 0, uid_t user = 0) {
  unique_pipe in_pipe, out_pipe, err_pipe;
  if (!in_pipe.open(O_CLOEXEC) || !out_pipe.open(O_CLOEXEC) || !err_pipe.open(O_CLOEXEC)) return {};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe.read_end.get(), 0);
    dup2(out_pipe.write_end.get(), 1);
    dup2(err_pipe.write_end.get(), 2);
    if (file_size_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  in_pipe.read_end.reset();
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  ssize_t ignored = write(in_pipe.write_end.get(), input.data(), input.size());
  (void)ignored;
  in_pipe.write_end.reset();
  Run run;
  struct pollfd fds[2] = {{out_pipe.read_end.get(), POLLIN, 0},
                          {err_pipe.read_end.get(), POLLIN, 0}};
  unique_fd* ends[2] = {&out_pipe.read_end, &err_pipe.read_end};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ends[i]->reset();
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// A configuration and parameter record as a front end holds them, zeroed,
// with the records the library allocated released at the end.
struct Accounts {
  AM_Config config = {};
  AM_Param param = {};

  Accounts() { param.index = -1; }
  ~Accounts() {
    if (config.entries != nullptr) AM_ReleasePE(config.entries);
    for (AM_Privilege* p = config.privileges; p != nullptr;) {
      AM_Privilege* next = p->next;
      free(p);
      p = next;
    }
  }
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Reads the configuration file and the password file it names: true when
  // both could be read.
  bool load(const std::string& config_file) {
    snprintf(config.config_file, sizeof config.config_file, "%s", config_file.c_str());
    return AM_ParseConfigFile(&config) == 0 && AM_ParsePasswordFile(&config) == 0;
  }

  std::vector<std::string> entry_names() const {
    std::vector<std::string> names;
    for (const AM_PE* e = config.entries; e != nullptr; e = e->next) names.push_back(e->name);
    return names;
  }
};

// An argument vector for AM_ParamParse, owning its strings.
class Args {
 public:
  explicit Args(std::vector<std::string> args) : strings_(std::move(args)) {
    strings_.insert(strings_.begin(), "account-admin");
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace account_test

#endif  // KDL_ACCOUNTS_ACCOUNT_TEST_UTIL_H_
