// The log lines that one request can make the engine write about what its
// sender put in it (runs of unknown data, entries dropped from a page
// request). The sender controls how many such things a request holds, so
// only the first few get a line each; the rest are counted and summed up in
// one line when the request has been carried out.
#ifndef KDL_ENGINE_REQUEST_LOG_BUDGET_H_
#define KDL_ENGINE_REQUEST_LOG_BUDGET_H_

#include <cstddef>

class request_log_budget {
 public:
  static constexpr size_t kLinesPerRequest = 16;

  // A new request: its lines start over.
  void reset() { used_ = 0; }

  // True when one more line about the request may be written; false when
  // its share is used up (the line is then counted as held back).
  bool take() { return used_++ < kLinesPerRequest; }

  // How many lines were held back since the last reset.
  size_t held_back() const { return used_ > kLinesPerRequest ? used_ - kLinesPerRequest : 0; }

 private:
  size_t used_ = 0;
};

#endif  // KDL_ENGINE_REQUEST_LOG_BUDGET_H_
