// serial-debug-mux between a real debugger and a real debugger stub: the
// stub runs a small program on one end of a pseudo-terminal pair, a relay
// carries its line to the multiplexer's serial line and mixes console text
// into it between packets, and the debugger, in batch mode, works through
// the multiplexer's debugger pseudo-terminal.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"
#include "mux_test_harness.h"

extern char** environ;

namespace {

const int kDebuggerSeconds = 120;  // bound on the whole debugger session

// Where the stub's output stands: console text may go in only between its
// packets, or the multiplexer would take the packet for console text.
class packet_tracker {
 public:
  void add(unsigned char b) {
    switch (state_) {
      case kOutside:
        if (b == '$' || b == '%') state_ = kData;
        break;
      case kData:
        if (b == '#') state_ = kFirstDigit;
        break;
      case kFirstDigit:
        state_ = kSecondDigit;
        break;
      case kSecondDigit:
        state_ = kOutside;
        break;
    }
  }
  bool between_packets() const { return state_ == kOutside; }

 private:
  enum { kOutside, kData, kFirstDigit, kSecondDigit } state_ = kOutside;
};

// Carries bytes between the stub's line and the multiplexer's serial line
// on a thread of its own, adds console text whenever the stub is between
// packets, and reads the console unless nobody is to read it.
class relay {
 public:
  // `console_fd` -1: nobody reads the console. `console_total`: how much
  // console text to send in all.
  relay(int stub_fd, int serial_fd, int console_fd, size_t console_total)
      : stub_fd_(stub_fd),
        serial_fd_(serial_fd),
        console_fd_(console_fd),
        console_total_(console_total) {
    thread_ = std::thread([this] { run(); });
  }
  ~relay() { stop(); }
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits up to `ms` for `bytes` of console text to have been sent.
  bool wait_console_sent(size_t bytes, int ms) const {
    long long deadline = now_ms() + ms;
    while (console_sent_bytes_ < bytes && !failed_) {
      if (now_ms() >= deadline) return false;
      usleep(2000);
    }
    return !failed_;
  }

  // Waits up to `ms` for all console text to have been sent and, when the
  // console is read, to have come back from it.
  bool wait_console_done(int ms) const {
    long long deadline = now_ms() + ms;
    while (!console_done_ && !failed_) {
      if (now_ms() >= deadline) return false;
      usleep(2000);
    }
    return !failed_;
  }

  // Valid once stopped.
  const std::string& console_sent() const { return console_sent_; }
  const std::string& console_got() const { return console_got_; }
  const std::string& failure() const { return failure_; }

 private:
  void fail(const std::string& what) {
    failure_ = what + ": " + strerror(errno);
    failed_ = true;
  }

  // Reads what `from` has and writes it to `to`; false on failure.
  bool carry(int from, int to, packet_tracker* tracker) {
    char buf[4096];
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    if (tracker != nullptr)
      for (ssize_t i = 0; i < n; ++i) tracker->add(static_cast<unsigned char>(buf[i]));
    return send_within(to, std::string(buf, static_cast<size_t>(n)));
  }

  // Numbered lines, whole, about 1 KiB at a time.
  bool send_console_text() {
    std::string text;
    char line[40];
    while (text.size() < 1024) {
      snprintf(line, sizeof line, "console line %07u\r\n", line_number_++);
      text += line;
    }
    if (!send_within(serial_fd_, text)) return false;
    console_sent_ += text;
    console_sent_bytes_ = console_sent_.size();
    return true;
  }

  void run() {
    packet_tracker stub_output;
    while (!stopping_ && !failed_) {
      struct pollfd fds[3] = {
          {stub_fd_, POLLIN, 0}, {serial_fd_, POLLIN, 0}, {console_fd_, POLLIN, 0}};
      int count = console_fd_ >= 0 ? 3 : 2;
      bool more_text = console_sent_.size() < console_total_;
      int n = poll(fds, count, more_text ? 1 : 10);
      if (n < 0 && errno != EINTR) return fail("poll");
      if ((fds[0].revents & POLLIN) && !carry(stub_fd_, serial_fd_, &stub_output))
        return fail("stub to serial line");
      if ((fds[1].revents & POLLIN) && !carry(serial_fd_, stub_fd_, nullptr))
        return fail("serial line to stub");
      if (count == 3 && (fds[2].revents & POLLIN)) {
        char buf[4096];
        ssize_t got = read(console_fd_, buf, sizeof buf);
        if (got > 0) console_got_.append(buf, static_cast<size_t>(got));
      }
      if (more_text && stub_output.between_packets() && !send_console_text())
        return fail("console text to serial line");
      console_done_ = console_sent_.size() >= console_total_ &&
                      (console_fd_ < 0 || console_got_.size() >= console_sent_.size());
    }
  }

  const int stub_fd_, serial_fd_, console_fd_;
  const size_t console_total_;
  unsigned line_number_ = 0;
  std::string console_sent_, console_got_, failure_;
  std::atomic<size_t> console_sent_bytes_{0};
  std::atomic<bool> stopping_{false}, failed_{false}, console_done_{false};
  std::thread thread_;
};

// The debugger stub running the test program on `line`, its output in a
// file; stopped on destruction (over a serial line it waits for the next
// debugger once the program is killed).
class stub_process {
 public:
  stub_process(const std::string& line, const std::string& log) {
    std::string stub = find_program("gdbserver");
    if (stub.empty()) return;
    std::vector<std::string> args = {stub, line, TARGET_PROGRAM};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~stub_process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  stub_process(const stub_process&) = delete;
  stub_process& operator=(const stub_process&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The multiplexer takes packets of up to 2048 bytes, as a board's stub
// sends them; this stub would send larger ones in a few places, which the
// session avoids: the register description is read here, from the debugger
// running the program itself, instead of from the stub in pieces of its
// own size, and files are read from this machine, not through the stub.
// Returns "" when the description cannot be had.
std::string register_description(const std::string& dir) {
  child_options options;
  options.seconds = kDebuggerSeconds;
  child_result r = run_child(
      {find_program("gdb"), "-nx", "--batch", "-ex", std::string("file ") + TARGET_PROGRAM, "-ex",
       "starti", "-ex", "maint print xml-tdesc", "-ex", "kill"},
      options);
  size_t start = r.out.find("<?xml");
  size_t end = r.out.find("</target>", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  std::string path = dir + "/registers.xml";
  unique_file f(fopen(path.c_str(), "w"));
  if (!f) return "";
  std::string xml = r.out.substr(start, end + 9 - start) + "\n";
  bool written = fwrite(xml.data(), 1, xml.size(), f.get()) == xml.size();
  return fclose(f.release()) == 0 && written ? path : "";
}

// Size of the stub's answer to a read of all registers: two hex digits a
// byte, with "$", "#" and the checksum.
size_t register_reply_size(const std::string& description) {
  static const std::regex kBits("bitsize=\"([0-9]+)\"");
  std::string xml = read_file(description);
  size_t bits = 0;
  for (std::sregex_iterator it(xml.begin(), xml.end(), kBits), end; it != end; ++it)
    bits += std::stoul((*it)[1].str());
  return bits / 8 * 2 + 4;
}

// The session: connect, stop in a function, read a variable and the
// registers, step a line, read the variable again, and kill the program.
child_result run_debugger(const std::string& debugger_pty, const std::string& description) {
  std::vector<std::string> argv = {find_program("gdb"), "-nx", "--batch"};
  for (const std::string& command : {
           std::string("set confirm off"),
           std::string("set pagination off"),
           std::string("set sysroot /"),
           std::string("set remote hostio-open-packet off"),
           "set tdesc filename " + description,
           std::string("set remotetimeout 30"),
           std::string("file ") + TARGET_PROGRAM,
           "target remote " + debugger_pty,
           std::string("break bump"),
           std::string("continue"),
           std::string("print counter"),
           std::string("info registers"),
           std::string("step"),
           std::string("print counter"),
           std::string("kill"),
       }) {
    argv.push_back("-ex");
    argv.push_back(command);
  }
  child_options options;
  options.seconds = kDebuggerSeconds;
  return run_child(argv, options);
}

void expect_session(const child_result& r) {
  SCOPED_TRACE("debugger output:\n" + r.out + r.err);
  EXPECT_EQ(r.status, 0);
  // Each a whole line, in this order.
  const char* const expected[] = {
      "Breakpoint 1, bump \\(by=1\\) at [^\\n]*gdb_test_target\\.c:[0-9]+",
      "\\$1 = 41",
      "(rip|pc) +0x[0-9a-f]+ +0x[0-9a-f]+ <bump\\+[0-9]+>",
      "[0-9]+\\t  return counter \\* 2;",
      "\\$2 = 42",
      "\\[Inferior 1 \\(process [0-9]+\\) killed\\]",
  };
  size_t at = 0;
  for (const char* pattern : expected) {
    std::smatch m;
    std::string rest = r.out.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(pattern)))
        << "missing, in order: " << pattern;
    at += static_cast<size_t>(m.position(0) + m.length(0));
  }
}

// How much console text goes through in all, and how much before the
// debugger starts.
struct console_plan {
  bool read;
  size_t total;
  size_t before_debugger;
};

void debug_through_mux(const console_plan& plan) {
  ASSERT_FALSE(find_program("gdb").empty()) << "gdb is not installed (packages/hostutils.txt)";
  ASSERT_FALSE(find_program("gdbserver").empty())
      << "gdbserver is not installed (packages/hostutils.txt)";
  pty_pair stub_line;
  pty_pair serial_line;
  ASSERT_FALSE(stub_line.slave().empty());
  ASSERT_FALSE(serial_line.slave().empty());
  mux_process mux({"-p", serial_line.slave()});
  ASSERT_TRUE(mux.started()) << mux.out() << mux.stderr_text();
  unique_fd console;
  if (plan.read) {
    console = attach(mux.console());
    ASSERT_TRUE(console);
  }

  temp_dir dir;
  std::string description = register_description(dir.path());
  ASSERT_NE(description, "") << "the debugger cannot run the program here";
  if (register_reply_size(description) > 2048)
    GTEST_SKIP() << "this processor's registers (" << register_reply_size(description)
                 << " bytes of reply) do not fit the multiplexer's 2048-byte packets";
  std::string stub_log = dir.path() + "/gdbserver.log";
  relay carrier(stub_line.fd(), serial_line.fd(), console.get(), plan.total);
  stub_process stub(stub_line.slave(), stub_log);
  ASSERT_TRUE(stub.started());
  ASSERT_TRUE(carrier.wait_console_sent(plan.before_debugger, 4 * kWaitMs))
      << "the multiplexer does not take console text: " << carrier.failure();

  child_result session = run_debugger(mux.debugger(), description);
  expect_session(session);
  EXPECT_TRUE(carrier.wait_console_done(4 * kWaitMs)) << carrier.failure();
  carrier.stop();
  EXPECT_EQ(carrier.failure(), "");
  console.reset();
  std::string mux_err = mux.stderr_text();
  SCOPED_TRACE("gdbserver output:\n" + read_file(stub_log) + "multiplexer errors:\n" + mux_err);

  EXPECT_GE(carrier.console_sent().size(), plan.total);
  if (plan.read) {
    // Every byte of console text, and nothing of the debugger's packets.
    EXPECT_EQ(carrier.console_got(), carrier.console_sent());
    EXPECT_EQ(mux_err, "");
  } else {
    EXPECT_NE(mux_err.find(" bytes dropped, nobody read them\n"), std::string::npos);
  }
}

TEST(SerialDebugMuxGdbTest, DebuggerWorksWhileTheConsoleIsRead) {
  debug_through_mux({/*read=*/true, 128 * 1024, 16 * 1024});
}

// Nobody reads the console: more text than its pseudo-terminal and the
// backlog hold comes before the debugger even connects.
TEST(SerialDebugMuxGdbTest, DebuggerWorksWhileNobodyReadsTheConsole) {
  debug_through_mux({/*read=*/false, 384 * 1024, 256 * 1024});
}

}  // namespace
