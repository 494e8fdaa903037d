// The client's trace output on standard error, chosen by the letters given
// after "-v":
//   a  application: the settings of the run and the steps it takes
//   p  protocol: request and answer header lines (credentials hidden)
//   i  library information texts (connections, redirections)
//   c  cache decisions
//   r  rules decisions
//   h  authentication
// "-v" with no letters, or with "*", turns on every kind; other letters are
// ignored.
#ifndef KDL_WEBCLI_WEB_TRACE_H_
#define KDL_WEBCLI_WEB_TRACE_H_

#include <string>

class web_trace {
 public:
  web_trace() = default;
  // Turns tracing on for the kinds named by `letters`.
  void enable(const std::string& letters);
  // True when lines of kind `letter` are written.
  bool on(char letter) const;
  // Writes one line "web-cli: " + text + "\n" to standard error when the
  // kind is on; `fmt` is a printf format.
  void line(char letter, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

 private:
  std::string letters_;
  bool all_ = false;
};

#endif  // KDL_WEBCLI_WEB_TRACE_H_
