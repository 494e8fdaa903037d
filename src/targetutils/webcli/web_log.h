// The request log of "-l": one line per request, appended,
//
//   17/Dec/2026:11:46:15 +0000 GET http://127.0.0.1:8080/index.html 200
//
// with the local time, the method, the address (never with a password, and
// without the form fields or keywords added to it, which may hold secrets)
// and the status: the server's status code, 200 for a successful transfer
// of another kind (a local file), or -1 when no answer came. A document read
// from standard input is logged with the address "-", the built-in help with
// "web-cli:help".
#ifndef KDL_WEBCLI_WEB_LOG_H_
#define KDL_WEBCLI_WEB_LOG_H_

#include <string>

#include "unique_fd.h"

class web_log {
 public:
  web_log() = default;
  web_log(const web_log&) = delete;
  web_log& operator=(const web_log&) = delete;

  // Opens `path` for appending, creating it with mode 0600. Returns false
  // (with the reason in `err`) when it cannot be opened.
  bool open(const std::string& path, std::string* err);
  bool is_open() const { return fd_.valid(); }
  // Appends one line in a single write; does nothing when not open.
  void record(const char* method, const std::string& address, long status);
  void close() { fd_.reset(); }

 private:
  unique_fd fd_;
};

#endif  // KDL_WEBCLI_WEB_LOG_H_
