// Standard output caught for a test: everything the process writes to
// descriptor 1 (printf and write alike) goes to a temporary file until
// finish(). Standard error, or any other descriptor, is caught the same way.
#ifndef KDL_TESTSUPPORT_STDOUT_CAPTURE_H_
#define KDL_TESTSUPPORT_STDOUT_CAPTURE_H_

#include <string>

#include "unique_fd.h"

class stdout_capture {
 public:
  // Catches descriptor `fd` (STDERR_FILENO for standard error).
  explicit stdout_capture(int fd = 1);
  ~stdout_capture() { finish(); }
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;

  // Puts standard output back and returns what was written to it; later
  // calls return the same text.
  std::string finish();

 private:
  int target_;       // the descriptor caught
  unique_fd fd_;     // the temporary file
  unique_fd saved_;  // what `target_` was before
  std::string text_;
};

#endif  // KDL_TESTSUPPORT_STDOUT_CAPTURE_H_
