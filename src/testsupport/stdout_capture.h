// Standard output caught for a test: everything the process writes to
// descriptor 1 (printf and write alike) goes to a temporary file until
// finish().
#ifndef KDL_TESTSUPPORT_STDOUT_CAPTURE_H_
#define KDL_TESTSUPPORT_STDOUT_CAPTURE_H_

#include <string>

#include "unique_fd.h"

class stdout_capture {
 public:
  stdout_capture();
  ~stdout_capture() { finish(); }
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;

  // Puts standard output back and returns what was written to it; later
  // calls return the same text.
  std::string finish();

 private:
  unique_fd fd_;     // the temporary file
  unique_fd saved_;  // standard output as it was
  std::string text_;
};

#endif  // KDL_TESTSUPPORT_STDOUT_CAPTURE_H_
