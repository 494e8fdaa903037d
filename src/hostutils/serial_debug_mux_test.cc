// serial-debug-mux run for real: a pseudo-terminal pair stands in for the
// board's serial line (the test holds the master, the program opens the slave
// with -p), and the test attaches to the console and debugger pseudo-terminals
// that the program prints, as a terminal program and a debugger would.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "child_run.h"

namespace {

const std::string kProg = PROG_BIN;
const int kWaitMs = 5000;  // bound on every wait for data that must come

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads until `n` bytes have come or `ms` milliseconds have passed; returns
// what came.
std::string read_exactly(int fd, size_t n, int ms = kWaitMs) {
  std::string got;
  long long deadline = now_ms() + ms;
  while (got.size() < n) {
    long long left = deadline - now_ms();
    struct pollfd pfd = {fd, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Whatever arrives within `ms` milliseconds.
std::string read_for(int fd, int ms) {
  std::string got;
  long long deadline = now_ms() + ms;
  for (;;) {
    long long left = deadline - now_ms();
    struct pollfd pfd = {fd, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

void send(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<size_t>(n);
  }
}

// Reads as many bytes as `expected` holds (waiting at most kWaitMs) and
// compares.
void expect_read(int fd, const std::string& expected) {
  EXPECT_EQ(read_exactly(fd, expected.size()), expected);
}

// A debugger-protocol packet with its checksum (lower-case digits).
std::string packet(const std::string& data) {
  unsigned sum = 0;
  for (unsigned char c : data) sum += c;
  char digits[3];
  snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
  return "$" + data + "#" + digits;
}

// Opens a pseudo-terminal slave as a client would: no controlling terminal,
// raw, as terminal programs and debuggers set it.
int attach(const std::string& name) {
  int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios tio;
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

// The target's end of the serial line.
class target_line {
 public:
  target_line() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      char name[128];
      if (ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
    }
  }
  ~target_line() {
    if (master_ >= 0) close(master_);
  }
  target_line(const target_line&) = delete;
  target_line& operator=(const target_line&) = delete;

  int fd() const { return master_; }
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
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
                       const std::string& over_default_port = "") {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv = {const_cast<char*>(kProg.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!over_default_port.empty()) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(over_default_port.c_str(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0)
          _exit(kNoNamespace);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    read_names();
  }

  ~mux_process() {
    stop();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  mux_process(const mux_process&) = delete;
  mux_process& operator=(const mux_process&) = delete;

  // Ends the program (if it still runs) and returns its wait status.
  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return wait_status_;
  }

  // Everything written to standard error, once the program has stopped.
  std::string stderr_text() {
    stop();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

  const std::string& out() const { return out_text_; }
  const std::string& console() const { return console_; }
  const std::string& debugger() const { return debugger_; }
  bool started() const { return !console_.empty() && !debugger_.empty(); }

  static constexpr int kNoNamespace = 77;

 private:
  // Collects standard output up to the debugger's name; the console's comes
  // first.
  void read_names() {
    long long deadline = now_ms() + kWaitMs;
    while (out_text_.find(" for debug.\n") == std::string::npos) {
      std::string more = read_exactly(out_, 1, static_cast<int>(deadline - now_ms()));
      if (more.empty()) return;
      out_text_ += more;
    }
    console_ = name_in("Using ", " for console.\n");
    debugger_ = name_in("for console.\nUsing ", " for debug.\n");
  }

  std::string name_in(const std::string& before, const std::string& after) const {
    size_t start = out_text_.find(before);
    size_t end = out_text_.find(after, start);
    if (start == std::string::npos || end == std::string::npos) return "";
    start += before.size();
    return out_text_.substr(start, end - start);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int wait_status_ = 0;
  std::string out_text_;
  std::string console_;
  std::string debugger_;
};

class SerialDebugMuxTest : public testing::Test {
 protected:
  void TearDown() override {
    if (console_ >= 0) close(console_);
    if (debugger_ >= 0) close(debugger_);
  }

  // Starts the program on our line with `extra` options and attaches to its
  // debugger pseudo-terminal and, unless told otherwise, its console.
  void start(const std::vector<std::string>& extra = {}, bool attach_console = true) {
    ASSERT_FALSE(line_.slave().empty());
    std::vector<std::string> args = {"-p", line_.slave()};
    args.insert(args.end(), extra.begin(), extra.end());
    mux_ = std::make_unique<mux_process>(args);
    ASSERT_TRUE(mux_->started()) << mux_->out() << mux_->stderr_text();
    if (attach_console) {
      console_ = attach(mux_->console());
      ASSERT_GE(console_, 0);
    }
    debugger_ = attach(mux_->debugger());
    ASSERT_GE(debugger_, 0);
  }

  // The debugger speaks: it sends `bytes`, and the target receives them.
  void debugger_sends(const std::string& bytes) {
    send(debugger_, bytes);
    expect_read(line_.fd(), bytes);
  }

  target_line line_;
  std::unique_ptr<mux_process> mux_;
  int console_ = -1;
  int debugger_ = -1;
};

TEST_F(SerialDebugMuxTest, TargetTextReachesTheConsoleAndTypingReachesTheTarget) {
  start();
  send(line_.fd(), "Loader 1.1.3\r\nboard login: ");
  expect_read(console_, "Loader 1.1.3\r\nboard login: ");
  // NUL bytes from the terminal are padding, never sent on.
  send(console_, std::string("\0r\0oot\0\r", 8));
  expect_read(line_.fd(), "root\r");
  // Bytes of every value but NUL pass both ways unchanged.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string no_dollar = all;
  no_dollar.erase(no_dollar.find('$'), 1);
  send(line_.fd(), no_dollar);
  expect_read(console_, no_dollar);
  send(console_, all);
  expect_read(line_.fd(), all);
}

TEST_F(SerialDebugMuxTest, DebuggerBytesReachTheTarget) {
  start();
  debugger_sends(packet("qSupported") + "+" + packet("g"));
}

TEST_F(SerialDebugMuxTest, GoodPacketIsDroppedUntilTheDebuggerHasSpoken) {
  start();
  send(line_.fd(), packet("S05") + "ok");
  expect_read(console_, "ok");
  debugger_sends("+");
  send(line_.fd(), packet("T05thread:01;"));
  // Had the first packet gone anywhere, the debugger would read it first.
  expect_read(debugger_, packet("T05thread:01;"));
  // Both checksum spellings are accepted.
  send(line_.fd(), "$m0,4#FD");
  expect_read(debugger_, "$m0,4#FD");
}

// Packets the debugger must not see come out on the console unchanged; the
// good packet sent after each shows that the capture starts afresh.
TEST_F(SerialDebugMuxTest, BrokenPacketsGoToTheConsole) {
  start();
  debugger_sends("+");
  std::string longest = packet(std::string(2044, 'a'));  // 2048 bytes: still a packet
  std::string too_long = packet(std::string(2045, 'b'));
  ASSERT_EQ(longest.size(), 2048u);
  struct Case {
    const char* name;
    std::string bytes;
    bool to_debugger;
  };
  const Case cases[] = {
      {"wrong checksum", "$g#00", false},
      {"checksum digits that are no digits", "$g#zz", false},
      {"2049 bytes", too_long, false},
      {"2048 bytes", longest, true},
      {"dollar inside console text", "cost: $5 #1 deal\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(line_.fd(), c.bytes + packet("g"));
    if (c.to_debugger) {
      expect_read(debugger_, c.bytes + packet("g"));
    } else {
      expect_read(console_, c.bytes);
      expect_read(debugger_, packet("g"));
    }
  }
}

TEST_F(SerialDebugMuxTest, PauseOfMoreThan70msEndsThePacket) {
  start();
  debugger_sends("+");
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"pause after the dollar", "$", "g#67"},
      {"pause in the data", "$g", "#67"},
      {"pause between the checksum digits", "$g#6", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(line_.fd(), c.before);
    expect_read(console_, c.before);
    // The first part reached the console: the capture has given up. The rest
    // is plain text, and the next packet is judged from its own "$".
    send(line_.fd(), c.after + packet("g"));
    expect_read(console_, c.after);
    expect_read(debugger_, packet("g"));
  }
}

TEST_F(SerialDebugMuxTest, AcknowledgementsFollowDebuggerInput) {
  start();
  for (const char* ack : {"+", "-"}) {
    SCOPED_TRACE(ack);
    debugger_sends(packet("g"));
    // The first acknowledgement after debugger input goes to the debugger, a
    // second one is console text.
    send(line_.fd(), std::string(ack) + ack + "X");
    expect_read(debugger_, ack);
    expect_read(console_, std::string(ack) + "X");
  }
  // Without debugger input, an acknowledgement is console text too.
  send(line_.fd(), "+");
  expect_read(console_, "+");
}

TEST_F(SerialDebugMuxTest, LineSettings) {
  struct Case {
    std::vector<std::string> args;
    speed_t speed;
    const char* line;
  };
  const Case cases[] = {
      {{}, B9600, "Initalizing the serial port to 9600 8n1\n"},
      {{"-b", "19200"}, B19200, "Initalizing the serial port to 19200 8n1\n"},
      {{"-b", "38400"}, B38400, "Initalizing the serial port to 38400 8n1\n"},
      {{"-b", "57600"}, B57600, "Initalizing the serial port to 57600 8n1\n"},
      {{"-b", "115200"}, B115200, "Initalizing the serial port to 115200 8n1\n"},
      {{"-b", "230400"}, B230400, "Initalizing the serial port to 230400 8n1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    target_line line;
    std::vector<std::string> args = {"-p", line.slave()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    mux_process mux(args);
    ASSERT_TRUE(mux.started()) << mux.out();
    EXPECT_EQ(mux.out(), std::string(c.line) + "Using " + mux.console() + " for console.\nUsing " +
                             mux.debugger() + " for debug.\n");
    int fd = open(line.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 5);
    EXPECT_EQ(WTERMSIG(mux.stop()), SIGTERM) << "ended before it was stopped";
  }
}

TEST_F(SerialDebugMuxTest, DefaultPortIsTtyS0At9600) {
  struct stat st;
  if (stat("/dev/ttyS0", &st) != 0) {
    child_result r = run_child({kProg});
    EXPECT_EQ(r.err, std::string("open of /dev/ttyS0: ") + strerror(errno) + "\n");
    EXPECT_EQ(r.status, 1);
    return;
  }
  mux_process mux({}, line_.slave());
  if (!mux.started()) {
    int status = mux.stop();
    if (WIFEXITED(status) && WEXITSTATUS(status) == mux_process::kNoNamespace)
      GTEST_SKIP() << "no private mount namespace to hide the real /dev/ttyS0 in";
    FAIL() << mux.out() << mux.stderr_text();
  }
  EXPECT_EQ(mux.out().substr(0, 40), "Initalizing the serial port to 9600 8n1\n");
  int console = attach(mux.console());
  send(line_.fd(), "on the default port");
  expect_read(console, "on the default port");
  close(console);
}

// Before any terminal program had attached, the console pseudo-terminal
// echoed: target output came straight back and was sent to the target as
// typed input.
TEST_F(SerialDebugMuxTest, TargetOutputIsNotEchoedBackToTheTarget) {
  start({}, /*attach_console=*/false);
  debugger_sends("+");
  send(line_.fd(), "Starting kernel ...\r\n" + packet("S05"));
  // The packet reached the debugger, so the text before it has been written
  // to the console, which nobody has opened yet.
  expect_read(debugger_, packet("S05"));
  EXPECT_EQ(read_for(line_.fd(), 300), "");
  console_ = attach(mux_->console());
  expect_read(console_, "Starting kernel ...\r\n");
}

// When the debugger closed its pseudo-terminal, the master side read as an
// error forever: the loop spun on it and, since the debugger is served
// before the console, typing on the console never reached the target.
TEST_F(SerialDebugMuxTest, ConsoleStillWorksAfterTheDebuggerDetaches) {
  start();
  debugger_sends(packet("g"));
  close(debugger_);
  debugger_ = -1;
  send(console_, "reset\r");
  expect_read(line_.fd(), "reset\r");
  // A debugger that attaches again gets packets as before.
  debugger_ = attach(mux_->debugger());
  ASSERT_GE(debugger_, 0);
  send(line_.fd(), packet("S05"));
  expect_read(debugger_, packet("S05"));
}

TEST_F(SerialDebugMuxTest, DebugTraceShowsEveryByte) {
  start({"-d"});
  send(line_.fd(), "a");
  expect_read(console_, "a");
  send(console_, std::string("\0b", 2));
  expect_read(line_.fd(), "b");
  debugger_sends("+");
  send(line_.fd(), "+$g#67");
  expect_read(debugger_, "+$g#67");
  send(line_.fd(), "$g#00");
  expect_read(console_, "$g#00");
  std::string expected =
      "serial   -> a\n"
      "console  <- a\n" +
      std::string("console  -> \0\n", 14) +
      "console  -> b\n"
      "serial   <- b\n"
      "debugger -> +\n"
      "serial   <- +\n"
      "serial   -> +\n"
      "debugger <- +\n"
      "serial   -> $\n"
      "serial   -> g\n"
      "serial   -> #\n"
      "serial   -> 6\n"
      "serial   -> 7\n"
      "debugger <- $g#67\n"
      "serial   -> $\n"
      "serial   -> g\n"
      "serial   -> #\n"
      "serial   -> 0\n"
      "serial   -> 0\n"
      "console  <- $g#00\n";
  EXPECT_EQ(mux_->stderr_text(), expected);
}

TEST_F(SerialDebugMuxTest, OptionErrors) {
  const std::string usage =
      "Usage:\n\t-d\tEnable debug\n\t-p port\tSerial port to use.\n\t-b rate\tSet the baud "
      "rate.\n\t-h\tPrint this message.\n";
  // 512 characters, the longest port name taken; no such directory.
  std::string longest = "/kdl-no-such-dir";
  while (longest.size() < 512)
    longest += "/" + std::string(std::min<size_t>(100, 511 - longest.size()), 'p');
  ASSERT_EQ(longest.size(), 512u);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      // Asked-for help went to standard error and a bad option exited 0.
      {"-h", {"-h"}, usage, "", 0},
      {"--help", {"--help"}, usage, "", 0},
      {"unknown option", {"-x"}, "", usage, 1},
      {"-p without its argument", {"-p"}, "", usage, 1},
      {"rate not in the table", {"-b", "1234"}, "", "Invalid baud rate given.\n", 1},
      {"rate not a number", {"-b", "fast"}, "", "Invalid baud rate given.\n", 1},
      {"rate with text after it", {"-b", "9600x"}, "", "Invalid baud rate given.\n", 1},
      {"port name of 513 characters",
       {"-p", longest + "p"},
       "",
       "Path length for serial port too long!\n",
       1},
      {"port name of 512 characters",
       {"-p", longest},
       "",
       "open of " + longest + ": " + strerror(ENOENT) + "\n",
       1},
      {"port that is no terminal",
       {"-p", "/dev/null", "-b", "57600"},
       "Initalizing the serial port to 57600 8n1\n",
       std::string("tcgetattr: ") + strerror(ENOTTY) + "\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    child_result r = run_child(argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
