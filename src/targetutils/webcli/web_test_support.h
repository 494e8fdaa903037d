// Test support for web-cli: programs run as child processes, temporary
// directories, and real servers on 127.0.0.1 — lighttpd in a private
// directory, and a small server of our own for answers lighttpd does not
// give (TRACE echoes, stalls, content codings, caching headers).
#ifndef KDL_WEBCLI_WEB_TEST_SUPPORT_H_
#define KDL_WEBCLI_WEB_TEST_SUPPORT_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"  // run_child, temp_dir
#include "test_files.h"
#include "unique_fd.h"

// What run_program() gives: standard output and error, and the exit status
// (-1 when the program was killed by a signal or ran past its time limit).
using program_result = child_result;

// Runs argv[0] (a path) with `argv`, `input` on standard input, in the
// directory `cwd` ("" for ours), for at most `seconds`, in a session of its
// own (so without a controlling terminal). The environment is
// ours without proxy settings, plus `extra_env` ("NAME=value"). A failure to
// start shows as status 127, a directory that cannot be entered as
// kChildSetupFailed.
program_result run_program(const std::vector<std::string>& argv, const std::string& input = "",
                           const std::string& cwd = "", int seconds = 60,
                           const std::vector<std::string>& extra_env = {});

// The environment run_program() gives, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::vector<std::string>& extra_env = {});

// Writes `bytes` to `path` with `mode`; false on failure.
bool write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);

// lighttpd serving `<dir>/www` on 127.0.0.1 and a free port, run as the
// invoking user with its configuration, logs and password file in `<dir>`:
//   - files, with "index.html" as the index;
//   - CGI: files ending in ".cgi" run with /bin/sh;
//   - WebDAV (PUT, DELETE, ...) under "/dav/";
//   - Basic authentication under "/private/" (realm kBasicRealm) and Digest
//     under "/digest/" (realm kDigestRealm), both for kUser / kPassword.
class lighttpd_server {
 public:
  static constexpr const char* kBasicRealm = "KDL test";
  static constexpr const char* kDigestRealm = "KDL digest";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "wonder:land@home";

  lighttpd_server() = default;
  ~lighttpd_server();
  lighttpd_server(const lighttpd_server&) = delete;
  lighttpd_server& operator=(const lighttpd_server&) = delete;

  // Starts the server; false (with a reason) when it does not come up.
  bool start(const std::string& dir, std::string* err);
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // The access log (one line per request, common log format), once it has
  // at least `lines` lines or after 5 seconds.
  std::string access_log(size_t lines = 0) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One request as our own server read it.
struct mini_request {
  std::string method, target, head, body;  // `head`: request line and headers as sent
  // The first value of header `name` (any case); "" when absent.
  std::string header(const std::string& name) const;
};

// A small HTTP server on 127.0.0.1: one connection at a time, one request
// per connection, answered by a handler that returns the whole raw answer.
class mini_server {
 public:
  using handler = std::function<std::string(const mini_request&)>;

  mini_server() = default;
  ~mini_server();
  mini_server(const mini_server&) = delete;
  mini_server& operator=(const mini_server&) = delete;

  bool start(handler h, std::string* err);
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Copies of the requests served so far.
  std::vector<mini_request> requests() const;
  // For handlers: waits `ms` milliseconds, or less when the server stops.
  void pause(int ms);

 private:
  void serve();
  void serve_one(int fd);

  handler handler_;
  unique_fd listen_fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<mini_request> requests_;
};

// A raw HTTP answer with `status` (e.g. "200 OK"), extra header lines
// ("Name: value\r\n" each) and `body`; Content-Length and
// "Connection: close" are added.
std::string http_answer(const std::string& status, const std::string& headers,
                        const std::string& body);

#endif  // KDL_WEBCLI_WEB_TEST_SUPPORT_H_
