// Running the engine clients as real processes, and a stand-in engine that
// records what they send, for the client tests.
#ifndef KDL_TESTS_CLIENT_RUNNER_H_
#define KDL_TESTS_CLIENT_RUNNER_H_

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"
#include "wait_until.h"

struct client_result {
  int status = -1;  // exit status; 128 + signal number; -1 when it had to be killed
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program at `path` with the argument vector `argv` (argv[0]
// included), with KDL_INSTALLER_SOCKET set to `socket_path` in an otherwise
// inherited environment and standard input on /dev/null. Collects both
// outputs and waits for the end, killing the program after `seconds`. With
// `stdout_closed` (`stderr_closed`), standard output (error) is a pipe whose
// reader has gone away.
client_result run_client(const std::string& path, const std::vector<std::string>& argv,
                         const std::string& socket_path, int seconds = kPatienceSeconds,
                         bool stdout_closed = false, bool stderr_closed = false);

// A stand-in engine on a socket in a fresh temporary directory. One thread
// serves connections one at a time, each after the next plan (the last plan
// repeats), and records the bytes each connection sent.
class fake_engine {
 public:
  struct plan {
    // 0: read the request up to "</client>\n" (or end of input), write
    // `reply` and close. Otherwise: read at least this many bytes, then close
    // without reading the rest or replying.
    size_t close_after = 0;
    std::string reply;
  };

  explicit fake_engine(std::vector<plan> plans);
  // Stops serving, joins the thread and removes the directory.
  ~fake_engine();
  fake_engine(const fake_engine&) = delete;
  fake_engine& operator=(const fake_engine&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // What every connection served so far sent, in order.
  std::vector<std::string> requests();

 private:
  void serve();
  void serve_one(int fd, const plan& how);

  std::vector<plan> plans_;
  std::string dir_;
  std::string socket_path_;
  unique_fd listener_;
  unique_pipe stop_pipe_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

// A stand-in engine in a process of its own (the process that listens, so
// that it is the peer a client's SO_PEERCRED names), on a socket in a fresh
// temporary directory. It accepts one connection, reads the request up to
// "</client>\n" (at most 64 KiB) and then neither answers nor closes until
// it is killed: an engine that dies after reading a request and before
// carrying it out.
class mute_engine {
 public:
  mute_engine();
  // Kills and reaps the process if it is still there; removes the directory.
  ~mute_engine();
  mute_engine(const mute_engine&) = delete;
  mute_engine& operator=(const mute_engine&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // The request as read, once it is in whole; "" when none came within
  // `seconds`.
  std::string wait_for_request(int seconds);
  // Sends SIGKILL and leaves the process unreaped: a zombie until the
  // destructor collects it, as an engine is whose parent has not yet waited.
  void kill_unreaped();

 private:
  std::string dir_;
  std::string socket_path_;
  pid_t pid_ = -1;
  unique_fd report_;  // the request, then end of file, from the process
};

#endif  // KDL_TESTS_CLIENT_RUNNER_H_
