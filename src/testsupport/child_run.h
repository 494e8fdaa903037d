// Test support: runs a built program as a real child process and collects
// what it prints; temporary directories that remove themselves.
#ifndef KDL_TESTSUPPORT_CHILD_RUN_H_
#define KDL_TESTSUPPORT_CHILD_RUN_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "test_files.h"  // read_file(), which users of this header rely on
#include "wait_until.h"

struct child_result {
  std::string out;  // standard output (empty when it went to a file)
  std::string err;  // standard error
  // The exit status; -1 when the child was killed by a signal or ran past
  // the time limit (it is killed then); kChildSetupFailed when
  // `before_exec` failed.
  int status = -1;
};

constexpr int kChildSetupFailed = 125;

struct child_options {
  std::string input;             // written to standard input, then closed
  std::string cwd;               // working directory; empty: the test's own
  std::vector<std::string> env;  // "NAME=value" added to the test's environment
  std::string stdout_path;       // non-empty: standard output goes to this file
  int uid = -1;                  // >= 0: the child drops to this user (and group)
  bool new_session = false;      // the child leads a session of its own (no controlling terminal)
  // True for entries ("NAME=value") of the test's environment that the
  // child must not inherit.
  std::function<bool(const std::string&)> drop_env;
  // Runs in the child just before exec; returning false ends the child with
  // kChildSetupFailed.
  std::function<bool()> before_exec;
  int seconds = kPatienceSeconds;  // time limit
};

// Runs argv[0] (no path search) with `argv`. Never throws; a failure to
// start the program shows as status 127. Leaves no process behind.
child_result run_child(const std::vector<std::string>& argv, const child_options& options = {});

// The absolute path of the executable `name` in a directory of PATH
// (/usr/bin:/bin when PATH is unset), or "" when there is none.
std::string find_program(const std::string& name);

// A fresh directory under /tmp, removed with everything in it on
// destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `bytes` to `name` inside the directory (its parent folders made)
  // with permissions `mode`; returns the full path.
  std::string write_file(const std::string& name, const std::string& bytes,
                         mode_t mode = 0644) const;

 private:
  std::string path_;
};

#endif  // KDL_TESTSUPPORT_CHILD_RUN_H_
