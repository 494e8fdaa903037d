// Runs serial-debug-mux for real in tests: a pseudo-terminal pair stands in
// for the board's serial line (the test holds the master, the program opens
// the slave with -p), and the test attaches to the console and debugger
// pseudo-terminals that the program prints, as a terminal program and a
// debugger would.
#ifndef KDL_HOSTUTILS_MUX_TEST_HARNESS_H_
#define KDL_HOSTUTILS_MUX_TEST_HARNESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "unique_fd.h"

// Bound on every wait for data that must come: minutes, so that only a hung
// program, never a loaded machine, runs out of it.
const int kWaitMs = 120000;

long long now_ms();

// Reads until `n` bytes have come or `ms` milliseconds have passed; returns
// what came.
std::string read_exactly(int fd, size_t n, int ms = kWaitMs);

// Whatever arrives within `ms` milliseconds.
std::string read_for(int fd, int ms);

// Writes all of `bytes`, waiting at most `ms` milliseconds for room; false
// when the reader did not take them in time or the write failed.
bool send_within(int fd, const std::string& bytes, int ms = kWaitMs);

// A debugger-protocol packet with its checksum (lower-case digits).
std::string packet(const std::string& data);

// Opens a pseudo-terminal slave as a client would: no controlling terminal,
// raw, as terminal programs and debuggers set it. Holds nothing on failure.
unique_fd attach(const std::string& name);

// A pseudo-terminal pair; the master is ours, the slave is named for
// another program to open. We hold the slave open too, set raw: so that it
// does not echo before that program sets its own mode, and so that the
// master does not read as an error before that program opens the slave or
// after it has closed it.
class pty_pair {
 public:
  pty_pair();
  pty_pair(const pty_pair&) = delete;
  pty_pair& operator=(const pty_pair&) = delete;

  int fd() const { return master_.get(); }
  const std::string& slave() const { return slave_; }
  // Closes the master: the slave's user sees the line hang up.
  void close_master();

 private:
  unique_fd master_;
  unique_fd held_slave_;
  std::string slave_;
};

// The running multiplexer: started with its output on pipes, stopped by its
// process id.
class mux_process {
 public:
  // Starts `args` (argv[0] excluded). With `over_default_port`, the program
  // runs in a private mount namespace in which `over_default_port` is
  // mounted on /dev/ttyS0, so that its default port is our line and never
  // the machine's real serial console.
  explicit mux_process(const std::vector<std::string>& args,
                       const std::string& over_default_port = "");
  ~mux_process();
  mux_process(const mux_process&) = delete;
  mux_process& operator=(const mux_process&) = delete;

  // Ends the program (if it still runs) and returns its wait status.
  int stop();
  // Waits up to `ms` milliseconds for the program to end by itself; true
  // when it did (its status is then what stop() returns).
  bool wait_for_exit(int ms);

  // Everything written to standard error, once the program has stopped.
  std::string stderr_text();

  const std::string& out() const { return out_text_; }
  const std::string& console() const { return console_; }
  const std::string& debugger() const { return debugger_; }
  bool started() const { return !console_.empty() && !debugger_.empty(); }

  static constexpr int kNoNamespace = 77;

 private:
  void read_names();
  std::string name_in(const std::string& before, const std::string& after) const;

  pid_t pid_ = -1;
  unique_fd out_;
  unique_fd err_;
  int wait_status_ = 0;
  std::string out_text_;
  std::string console_;
  std::string debugger_;
};

#endif  // KDL_HOSTUTILS_MUX_TEST_HARNESS_H_
