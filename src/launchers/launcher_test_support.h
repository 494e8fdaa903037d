// Helpers for the launcher tests: temporary trees with real files and links,
// and running a program for real with a chosen argument zero, environment and
// working directory.
#ifndef KDL_LAUNCHERS_LAUNCHER_TEST_SUPPORT_H_
#define KDL_LAUNCHERS_LAUNCHER_TEST_SUPPORT_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_files.h"
#include "unique_fd.h"

namespace launcher_test {

namespace fs = std::filesystem;

// A directory under the system's temporary directory, removed with all it
// holds when the object goes. root() is its real path (no links in it), so
// that expected texts can be written from it.
class temp_tree {
 public:
  temp_tree() {
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    root_ = fs::canonical(pattern).string();
  }
  ~temp_tree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  const std::string& root() const { return root_; }

  // The absolute name of `relative` inside the tree.
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  // Replaces every "@" in `text` with the tree's root.
  std::string expand(const std::string& text) const {
    std::string out;
    for (char c : text) {
      if (c == '@') {
        out += root_;
      } else {
        out += c;
      }
    }
    return out;
  }

  void make_dir(const std::string& relative) const { fs::create_directories(at(relative)); }

  // A symbolic link `relative` holding `target` ("@" stands for the root).
  void make_link(const std::string& relative, const std::string& target) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    ASSERT_EQ(symlink(expand(target).c_str(), at(relative).c_str()), 0)
        << relative << ": " << strerror(errno);
  }

  void write_file(const std::string& relative, const std::string& text, mode_t mode) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative)) << text;
    ASSERT_EQ(chmod(at(relative).c_str(), mode), 0);
  }

  // A copy of the program `source` at `relative`, executable.
  void copy_program(const std::string& source, const std::string& relative) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    fs::copy_file(source, at(relative), fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(at(relative).c_str(), 0755), 0);
  }

 private:
  std::string root_;
};

struct run_result {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with the argument vector `args` (argument zero first,
// chosen freely), exactly the environment `env` ("NAME=value" entries) and
// the working directory `cwd`. With `search_path`, `program` is looked up in
// the PATH of `env` as a shell would. Output is collected in files under
// `scratch`, a directory of the caller's; `stdout_file`, when given, takes
// standard output instead (and `out` stays empty).
inline run_result run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& cwd,
                              const std::string& scratch, bool search_path = false,
                              const std::string& stdout_file = "") {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string out_path = stdout_file.empty() ? scratch + "/stdout" : stdout_file;
  const std::string err_path = scratch + "/stderr";
  unique_fd out_fd(stdout_file.empty()
                       ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                       : open(out_path.c_str(), O_WRONLY | O_CLOEXEC));
  unique_fd err_fd(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  run_result result;
  if (!out_fd || !err_fd) {
    ADD_FAILURE() << "cannot create output files in " << scratch;
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    if (chdir(cwd.c_str()) != 0 || dup2(out_fd.get(), 1) < 0 || dup2(err_fd.get(), 2) < 0)
      _exit(126);
    if (search_path) {
      environ = envp.data();
      execvp(program.c_str(), argv.data());
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    _exit(127);
  }
  out_fd.reset();
  err_fd.reset();
  int wait_status = 0;
  if (pid < 0 || waitpid(pid, &wait_status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << program;
    return result;
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (stdout_file.empty()) result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace launcher_test

#endif  // KDL_LAUNCHERS_LAUNCHER_TEST_SUPPORT_H_
