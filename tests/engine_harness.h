// A real engine process on a private socket, for tests that speak the raw
// protocol to it.
#ifndef KDL_TESTS_ENGINE_HARNESS_H_
#define KDL_TESTS_ENGINE_HARNESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "wait_until.h"

class engine_process {
 public:
  // Runs in the engine's process after fork, as root when the test is, just
  // before exec (the working directory already changed), with the engine's
  // temporary directory: to start the engine as another user or under
  // limits. Returning false ends the process with status 125.
  using setup = std::function<bool(const std::string& dir)>;

  // Starts the engine with its socket and log file in a fresh temporary
  // directory, plus `extra_args`, in the working directory `cwd` (the
  // test's own when empty), and waits until the socket accepts. A `user`
  // other than 0 runs it as that uid (and gid of the same number, no
  // supplementary groups), owning the temporary directory; only root can.
  // `before_exec` (when given) runs before that change of user.
  explicit engine_process(const std::vector<std::string>& extra_args = {},
                          const std::string& cwd = "", uid_t user = 0,
                          const setup& before_exec = {});
  // Asks a still running engine to quit, waits for it (killing it after a
  // bound) and removes the temporary directory.
  ~engine_process();
  engine_process(const engine_process&) = delete;
  engine_process& operator=(const engine_process&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& log_path() const { return log_path_; }
  pid_t pid() const { return pid_; }

  // Sends `request` on a new connection, keeping the connection open, and
  // returns everything the engine writes until it closes the connection.
  std::string exchange(const std::string& request) const;

  // Sends the quit request and returns the engine's exit status (-1 when it
  // did not exit normally within `seconds`).
  int quit(int seconds = kPatienceSeconds);

  // Waits for the process to end; returns its exit status or -1.
  int wait_exit(int seconds);

  // The log file as written so far.
  std::string log() const;

 private:
  std::string dir_;
  std::string socket_path_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// The canonical request around one block: the PPID element, the client
// element and the block.
std::string canonical_request(const std::string& block, long ppid = 4242);

// The "Please Wait" page of a busy page flow, naming `screen` as in progress.
std::string please_wait(const std::string& screen);

// Connects to the Unix socket at `path`; returns the descriptor or -1.
int connect_unix(const std::string& path);

// Reads until end of file or `seconds` of silence; sets *timed_out when the
// wait ran out.
std::string read_until_eof(int fd, int seconds, bool* timed_out = nullptr);

// Writes all of `data` to a socket or a pipe. Returns false on failure.
bool write_all(int fd, const std::string& data);

// The process id after "System Pid: " in a daemon manager's status text, or
// -1 when the text has none.
pid_t system_pid(const std::string& status_text);

// True while process `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

#endif  // KDL_TESTS_ENGINE_HARNESS_H_
