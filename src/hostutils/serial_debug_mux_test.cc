// serial-debug-mux run for real (see mux_test_harness.h).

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
#include <regex>
#include <string>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"
#include "mux_test_harness.h"

namespace {

const std::string kProg = PROG_BIN;

void send(int fd, const std::string& bytes) {
  ASSERT_TRUE(send_within(fd, bytes)) << strerror(errno);
}

// Reads as many bytes as `expected` holds (waiting at most kWaitMs) and
// compares.
void expect_read(int fd, const std::string& expected) {
  EXPECT_EQ(read_exactly(fd, expected.size()), expected);
}

class SerialDebugMuxTest : public testing::Test {
 protected:
  void TearDown() override {
    console_.reset();
    debugger_.reset();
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
      ASSERT_TRUE(console_);
    }
    debugger_ = attach(mux_->debugger());
    ASSERT_TRUE(debugger_);
  }

  // The debugger speaks: it sends `bytes`, and the target receives them.
  void debugger_sends(const std::string& bytes) {
    send(debugger_.get(), bytes);
    expect_read(line_.fd(), bytes);
  }

  pty_pair line_;
  std::unique_ptr<mux_process> mux_;
  unique_fd console_;
  unique_fd debugger_;
};

TEST_F(SerialDebugMuxTest, TargetTextReachesTheConsoleAndTypingReachesTheTarget) {
  start();
  send(line_.fd(), "Loader 1.1.3\r\nboard login: ");
  expect_read(console_.get(), "Loader 1.1.3\r\nboard login: ");
  // NUL bytes from the terminal are padding, never sent on.
  send(console_.get(), std::string("\0r\0oot\0\r", 8));
  expect_read(line_.fd(), "root\r");
  // Bytes of every value but NUL pass both ways unchanged.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string no_dollar = all;
  no_dollar.erase(no_dollar.find('$'), 1);
  send(line_.fd(), no_dollar);
  expect_read(console_.get(), no_dollar);
  send(console_.get(), all);
  expect_read(line_.fd(), all);
}

TEST_F(SerialDebugMuxTest, DebuggerBytesReachTheTarget) {
  start();
  debugger_sends(packet("qSupported") + "+" + packet("g"));
}

TEST_F(SerialDebugMuxTest, GoodPacketIsDroppedUntilTheDebuggerHasSpoken) {
  start();
  send(line_.fd(), packet("S05") + "ok");
  expect_read(console_.get(), "ok");
  debugger_sends("+");
  send(line_.fd(), packet("T05thread:01;"));
  // Had the first packet gone anywhere, the debugger would read it first.
  expect_read(debugger_.get(), packet("T05thread:01;"));
  // Both checksum spellings are accepted.
  send(line_.fd(), "$m0,4#FD");
  expect_read(debugger_.get(), "$m0,4#FD");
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
      expect_read(debugger_.get(), c.bytes + packet("g"));
    } else {
      expect_read(console_.get(), c.bytes);
      expect_read(debugger_.get(), packet("g"));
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
    expect_read(console_.get(), c.before);
    // The first part reached the console: the capture has given up. The rest
    // is plain text, and the next packet is judged from its own "$".
    send(line_.fd(), c.after + packet("g"));
    expect_read(console_.get(), c.after);
    expect_read(debugger_.get(), packet("g"));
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
    expect_read(debugger_.get(), ack);
    expect_read(console_.get(), std::string(ack) + "X");
  }
  // Without debugger input, an acknowledgement is console text too.
  send(line_.fd(), "+");
  expect_read(console_.get(), "+");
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
    pty_pair line;
    std::vector<std::string> args = {"-p", line.slave()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    mux_process mux(args);
    ASSERT_TRUE(mux.started()) << mux.out();
    EXPECT_EQ(mux.out(), std::string(c.line) + "Using " + mux.console() + " for console.\nUsing " +
                             mux.debugger() + " for debug.\n");
    unique_fd fd(open(line.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd.get(), &tio), 0);
    fd.reset();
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
  unique_fd console = attach(mux.console());
  send(line_.fd(), "on the default port");
  expect_read(console.get(), "on the default port");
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
  expect_read(debugger_.get(), packet("S05"));
  EXPECT_EQ(read_for(line_.fd(), 300), "");
  console_ = attach(mux_->console());
  expect_read(console_.get(), "Starting kernel ...\r\n");
}

// When the debugger closed its pseudo-terminal, the master side read as an
// error forever: the loop spun on it and, since the debugger is served
// before the console, typing on the console never reached the target.
TEST_F(SerialDebugMuxTest, ConsoleStillWorksAfterTheDebuggerDetaches) {
  start();
  debugger_sends(packet("g"));
  debugger_.reset();
  send(console_.get(), "reset\r");
  expect_read(line_.fd(), "reset\r");
  // A debugger that attaches again gets packets as before.
  debugger_ = attach(mux_->debugger());
  ASSERT_TRUE(debugger_);
  send(line_.fd(), packet("S05"));
  expect_read(debugger_.get(), packet("S05"));
}

// When the serial line's far end went away, the program spun at full speed for ever.
TEST_F(SerialDebugMuxTest, SerialLineGoingAwayEndsTheProgram) {
  struct Case {
    const char* name;
    std::string last_bytes;  // what the target sent before the line went
  };
  const Case cases[] = {
      {"between bytes", "login: "},
      {"inside a packet", "$g#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty_pair line;
    mux_process mux({"-p", line.slave()});
    ASSERT_TRUE(mux.started()) << mux.out();
    send(line.fd(), c.last_bytes);
    line.close_master();
    ASSERT_TRUE(mux.wait_for_exit(kWaitMs)) << "still running after its line went away";
    int status = mux.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string err = mux.stderr_text();
    EXPECT_EQ(err.rfind("read of " + line.slave() + ": ", 0), 0u) << err;
  }
}

// Sum of the "console: N bytes dropped, nobody read them" reports in `err`;
// -1 when a line of `err` is something else.
long long dropped_in(const std::string& err) {
  static const std::regex kReport("console: ([0-9]+) bytes dropped, nobody read them");
  long long total = 0;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) return -1;
    std::smatch m;
    std::string line = err.substr(at, end - at);
    if (!std::regex_match(line, m, kReport)) return -1;
    total += std::stoll(m[1].str());
    at = end + 1;
  }
  return total;
}

// Console text that never repeats itself: numbered lines.
std::string numbered_lines(size_t bytes) {
  std::string text;
  char line[32];
  for (int i = 0; text.size() < bytes; ++i) {
    snprintf(line, sizeof line, "console %07d\r\n", i);
    text += line;
  }
  return text;
}

// With nobody reading the console, its blocking write stalled the debugger's packets too.
TEST_F(SerialDebugMuxTest, ConsoleNobodyReadsNeverHoldsUpTheDebugger) {
  start({}, /*attach_console=*/false);
  debugger_sends("+");
  // Far more than the console's pseudo-terminal and the backlog hold.
  const std::string text = numbered_lines(256 * 1024) + "END";
  ASSERT_TRUE(send_within(line_.fd(), text + packet("S05"), 4 * kWaitMs))
      << "the program stopped reading the serial line";
  expect_read(debugger_.get(), packet("S05"));
  debugger_sends(packet("g"));

  // What the console gets at last is the oldest text, which the
  // pseudo-terminal took, then the newest, from the backlog; the middle was
  // dropped and counted.
  console_ = attach(mux_->console());
  ASSERT_TRUE(console_);
  std::string got;
  long long deadline = now_ms() + 4 * kWaitMs;
  while (got.size() < 3 || got.compare(got.size() - 3, 3, "END") != 0) {
    std::string more = read_exactly(console_.get(), 1, static_cast<int>(deadline - now_ms()));
    ASSERT_FALSE(more.empty()) << "the console's end never came; got " << got.size() << " bytes";
    got += more + read_for(console_.get(), 0);
  }
  size_t head = 0;
  while (head < got.size() && got[head] == text[head]) ++head;
  size_t tail = got.size() - head;
  EXPECT_EQ(got.substr(head), text.substr(text.size() - tail));
  EXPECT_EQ(read_for(console_.get(), 200), "");
  long long dropped = dropped_in(mux_->stderr_text());
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<size_t>(dropped) + got.size(), text.size());
}

// Packets left for a debugger that had hung up were read by the next debugger.
TEST_F(SerialDebugMuxTest, DebuggerHangingUpDiscardsWhatWasQueuedForIt) {
  start();
  debugger_sends("+");
  // The console text after each packet shows that the packet has been
  // handled: written for the debugger, or dropped.
  send(line_.fd(), packet("S05") + "unread");
  expect_read(console_.get(), "unread");
  debugger_.reset();
  send(line_.fd(), packet("S06") + "after");
  expect_read(console_.get(), "after");
  // Typing is served after the debugger's hang-up, which was seen first.
  send(console_.get(), "k");
  expect_read(line_.fd(), "k");

  debugger_ = attach(mux_->debugger());
  ASSERT_TRUE(debugger_);
  debugger_sends(packet("?"));
  send(line_.fd(), "+" + packet("T05"));
  expect_read(debugger_.get(), "+" + packet("T05"));
}

TEST_F(SerialDebugMuxTest, DebugTraceShowsEveryByte) {
  start({"-d"});
  send(line_.fd(), "a");
  expect_read(console_.get(), "a");
  send(console_.get(), std::string("\0b", 2));
  expect_read(line_.fd(), "b");
  debugger_sends("+");
  send(line_.fd(), "+$g#67");
  expect_read(debugger_.get(), "+$g#67");
  send(line_.fd(), "$g#00");
  expect_read(console_.get(), "$g#00");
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
  const std::string help =
      "serial-debug-mux: puts a board's serial line, which carries both its console\n"
      "and its debugger stub's packets, on two pseudo-terminals, one for a terminal\n"
      "program and one for the debugger, and prints their names.\n"
      "\n"
      "usage: serial-debug-mux [-p port] [-b rate] [-d] [-h]\n"
      "\t-d\tEnable debug\n"
      "\t-p port\tSerial port to use.\n"
      "\t-b rate\tSet the baud rate.\n"
      "\t-h\tPrint this message.\n"
      "Defaults: -p /dev/ttyS0, -b 9600 (also 19200, 38400, 57600, 115200, 230400),\n"
      "8 data bits, no parity, one stop bit; -d traces every byte on standard error.\n";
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
      // --help named no program, synopsis or defaults; a bad option was
      // answered with the usage alone, naming nothing.
      {"--help", {"--help"}, help, "", 0},
      {"unknown option", {"-x"}, "", "serial-debug-mux: unknown option -x\n" + usage, 1},
      {"unknown long option",
       {"-d", "--no-such-option"},
       "",
       "serial-debug-mux: unknown option --no-such-option\n" + usage,
       1},
      {"-p without its argument", {"-p"}, "", "serial-debug-mux: no value after -p\n" + usage, 1},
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
