/*
 * Implements the test harness. A set of helpers reads and writes descriptors against a single
 * monotonic deadline per call, and packet() frames debugger-protocol data. pty_pair opens a
 * pseudo-terminal master and holds its slave raw. mux_process forks the program, with standard
 * output and standard error on pipes, optionally inside a private mount namespace. Its constructor
 * blocks until the console and debugger names have been printed or kWaitMs has passed. stop()
 * sends SIGTERM and reaps the child, and stderr_text() stops the child first so that its read
 * reaches end of file.
 */
#include "mux_test_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

const std::string kProg = PROG_BIN;

}  // namespace

// Monotonic time, so that wall-clock changes cannot stretch or cut short a deadline.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string read_exactly(int fd, size_t n, int ms) {
  std::string got;
  long long deadline = now_ms() + ms;
  while (got.size() < n) {
    long long left = deadline - now_ms();
    struct pollfd pfd = {fd, POLLIN, 0};
    // poll is given only the time left, so the total wait stays within `ms`. A timeout, an error
    // or end of file returns what has come so far.
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    // Reading never asks for more than is still missing, so no byte past `n` is consumed.
    // read_names relies on this when it reads one byte at a time.
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Unlike read_exactly, this has no size goal: it keeps reading until the time is up, end of file
// arrives or a read fails.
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

// A blocking write to a terminal waits until all of it is taken, whatever
// poll said; the writes here must not block, so the descriptor is made
// non-blocking for the while.
bool send_within(int fd, const std::string& bytes, int ms) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  long long deadline = now_ms() + ms;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    long long left = deadline - now_ms();
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      ok = false;
      break;
    }
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // Even after POLLOUT, a write can return EAGAIN; it is retried until the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // errno is kept across restoring the flags, so the caller sees the error from the write, not
  // from fcntl.
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return ok;
}

// Example: "g" sums to 0x67, giving "$g#67". The sum is masked to one byte and printed as two
// lower-case digits with a leading zero.
std::string packet(const std::string& data) {
  unsigned sum = 0;
  for (unsigned char c : data) sum += c;
  char digits[3];
  snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
  return "$" + data + "#" + digits;
}

unique_fd attach(const std::string& name) {
  // O_NOCTTY keeps the test process from taking the slave as its controlling terminal.
  unique_fd fd(open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fd;
  struct termios tio;
  tcgetattr(fd.get(), &tio);
  cfmakeraw(&tio);
  tcsetattr(fd.get(), TCSANOW, &tio);
  return fd;
}

pty_pair::pty_pair() {
  // If any of the open, grant, unlock or name steps fails, slave_ stays empty and no slave is
  // held.
  master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master_ && grantpt(master_.get()) == 0 && unlockpt(master_.get()) == 0) {
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) == 0) slave_ = name;
  }
  if (!slave_.empty()) held_slave_ = attach(slave_);
}

void pty_pair::close_master() {
  master_.reset();
  held_slave_.reset();
}

mux_process::mux_process(const std::vector<std::string>& args,
                         const std::string& over_default_port) {
  // The pipes are close-on-exec, so after exec the child keeps only the copies that dup2 puts on 1
  // and 2.
  unique_pipe out, err;
  if (!out.open(O_CLOEXEC) || !err.open(O_CLOEXEC)) return;
  std::vector<char*> argv = {const_cast<char*>(kProg.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // If fork fails, the parent still closes the write ends, read_names sees end of file at once,
  // and started() stays false.
  pid_ = fork();
  if (pid_ == 0) {
    if (!over_default_port.empty()) {
      // Making "/" recursively private keeps the bind mount from spreading outside the child's
      // namespace. Any failure exits with kNoNamespace (77), a status tests can tell apart from
      // the program's own.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(over_default_port.c_str(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0)
        _exit(kNoNamespace);
    }
    dup2(out.write_end.get(), 1);
    dup2(err.write_end.get(), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  out_ = std::move(out.read_end);
  err_ = std::move(err.read_end);
  // The parent must drop its write ends, or the reads would never see end of file when the child
  // exits.
  out.write_end.reset();
  err.write_end.reset();
  read_names();
}

mux_process::~mux_process() { stop(); }

int mux_process::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    // With pid_ reset, later calls, including the destructor's, return the saved status without
    // signalling again.
    pid_ = -1;
  }
  return wait_status_;
}

bool mux_process::wait_for_exit(int ms) {
  long long deadline = now_ms() + ms;
  while (pid_ > 0) {
    // The status is checked without blocking, every 10 ms, until the deadline.
    pid_t r = waitpid(pid_, &wait_status_, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      break;
    }
    if (now_ms() >= deadline) return false;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

std::string mux_process::stderr_text() {
  // Stopping first means every write end is closed, so the read loop ends at end of file instead
  // of blocking.
  stop();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(err_.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Collects standard output up to the debugger's name; the console's comes
// first.
void mux_process::read_names() {
  long long deadline = now_ms() + kWaitMs;
  while (out_text_.find(" for debug.\n") == std::string::npos) {
    // One byte per read, so reading stops right after " for debug.\n" and any later output stays
    // in the pipe.
    std::string more = read_exactly(out_.get(), 1, static_cast<int>(deadline - now_ms()));
    if (more.empty()) return;
    out_text_ += more;
  }
  // For output such as "Using /dev/pts/3 for console.\nUsing /dev/pts/4 for debug.\n", console_
  // becomes "/dev/pts/3" and debugger_ "/dev/pts/4".
  console_ = name_in("Using ", " for console.\n");
  debugger_ = name_in("for console.\nUsing ", " for debug.\n");
}

std::string mux_process::name_in(const std::string& before, const std::string& after) const {
  size_t start = out_text_.find(before);
  // When `before` is missing, start is npos, so this find also returns npos and the guard below
  // returns "".
  size_t end = out_text_.find(after, start);
  if (start == std::string::npos || end == std::string::npos) return "";
  start += before.size();
  return out_text_.substr(start, end - start);
}
