// Test support: runs a built program as a real child process and collects
// what it prints; temporary directories that remove themselves.
#ifndef KDL_HOSTUTILS_PROGRAM_RUN_H_
#define KDL_HOSTUTILS_PROGRAM_RUN_H_

#include <string>
#include <vector>

struct program_result {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  // The exit status; -1 when the program was killed by a signal or ran
  // past the time limit (and was killed then).
  int status = -1;
};

// Runs argv[0] with `argv` (no path search), `input` on standard input, for
// at most `seconds`. Never throws; a failure to start shows as status 127.
program_result run_program(const std::vector<std::string>& argv, const std::string& input = "",
                           int seconds = 60);

// Returns a file's bytes, or the empty string when it cannot be read.
std::string read_file(const std::string& path);

// A fresh directory under /tmp, removed with everything in it on
// destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `bytes` to `name` inside the directory; returns the full path.
  std::string write_file(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

#endif  // KDL_HOSTUTILS_PROGRAM_RUN_H_
