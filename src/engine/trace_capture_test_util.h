// Test helpers for code that writes trace lines: standard output caught
// (stdout_capture, from the shared test support), the trace mask set for a
// scope, and the two together.
#ifndef KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_
#define KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_

#include <string>

#include "stdout_capture.h"
#include "trace.h"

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

// The trace log caught: standard output goes to a temporary file and the
// trace mask is `mask` until stop() or the end of the scope.
class trace_capture {
 public:
  explicit trace_capture(int mask) : saved_mask_(debug) { debug = mask; }
  ~trace_capture() { stop(); }
  trace_capture(const trace_capture&) = delete;
  trace_capture& operator=(const trace_capture&) = delete;

  // Puts standard output and the mask back and returns the log; later calls
  // return the same text.
  std::string stop() {
    std::string log = output_.finish();
    debug = saved_mask_;
    return log;
  }

 private:
  int saved_mask_;
  stdout_capture output_;
};

#endif  // KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_
