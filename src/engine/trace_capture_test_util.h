// Test helpers for code that writes trace lines: standard output caught
// (stdout_capture, from the shared test support), and the trace mask set for
// a scope.
#ifndef KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_
#define KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_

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

#endif  // KDL_ENGINE_TRACE_CAPTURE_TEST_UTIL_H_
