// Test helpers for code that writes trace lines: standard output caught in
// a temporary file, and the trace mask set for a scope.
#ifndef KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_
#define KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "trace.h"

// Sends standard output (where trace lines go) to a temporary file until
// Finish(), which returns what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    char path[] = "/tmp/kdl-trace-capture.XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() { Finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Finish() {
    if (fd_ < 0) return text_;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, n);
    close(fd_);
    fd_ = -1;
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Sets the trace mask until the end of the scope.
class ScopedDebug {
 public:
  explicit ScopedDebug(int mask) : old_(debug) { debug = mask; }
  ~ScopedDebug() { debug = old_; }
  ScopedDebug(const ScopedDebug&) = delete;
  ScopedDebug& operator=(const ScopedDebug&) = delete;

 private:
  int old_;
};

#endif  // KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_
