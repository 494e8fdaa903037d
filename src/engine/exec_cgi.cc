#include "exec_cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "please_wait_page.h"
#include "trace.h"
#include "unique_fd.h"

namespace {

// Screen output is kept in chunks of this many bytes, each up to its first
// NUL byte.
const size_t kChunk = 1023;
// Bytes asked for per read: a page comes in with a few reads, and is then cut
// into chunks as if each had been read alone.
const size_t kReadBlock = 64 * kChunk;
// A pipe whose ends are close-on-exec (no other child of the engine inherits
// them) and at or above 3, so that the child's dup2 onto 0, 1 and 2 can never
// overwrite an end it has yet to move. On failure both ends stay empty.
bool make_pipe(unique_pipe* pipe) {
  if (!pipe->open(O_CLOEXEC)) return false;
  for (unique_fd* end : {&pipe->read_end, &pipe->write_end}) {
    if (end->get() > 2) continue;
    int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      *pipe = unique_pipe();
      return false;
    }
    end->reset(moved);
  }
  return true;
}

// How a screen program is started: in a session of its own, with no
// blocked signals (page workers block SIGCHLD, the collection SIGPIPE;
// ignored signals stay ignored across exec, as intended), its standard
// descriptors on the pipes and every other descriptor closed. posix_spawn
// starts it without copying the threaded engine's address space.
class spawn_setup {
 public:
  spawn_setup(const unique_pipe& in, const unique_pipe& out, const unique_pipe& err) {
    posix_spawn_file_actions_init(&actions_);
    // dup2 clears close-on-exec on the copies; the originals sit at 3 or
    // above and go with the rest.
    posix_spawn_file_actions_adddup2(&actions_, in.read_end.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, err.write_end.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;

  // Returns 0 with the child's id, or the error of the fork or the exec.
  int spawn(pid_t* child, const char* path, char* const* argv, char* const* envp) {
    return posix_spawn(child, path, &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads what has come from `fd` into `text`. Returns false once the stream
// has ended (end of file, or a read error that will not go away).
bool read_chunk(int fd, std::string* text, const char* name) {
  char buf[kReadBlock];
  ssize_t n = read(fd, buf, sizeof buf);
  TRACE(kTraceExec, "%s: read %d bytes\n", name, static_cast<int>(n));
  if (n > 0) {
    // Screen output is text: a chunk counts up to its first NUL byte.
    for (size_t at = 0; at < static_cast<size_t>(n); at += kChunk) {
      size_t size = std::min(kChunk, static_cast<size_t>(n) - at);
      text->append(buf + at, strnlen(buf + at, size));
    }
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Keeps SIGPIPE blocked in the calling thread while it writes to a program
// that may have stopped reading: the write then fails with EPIPE instead of
// raising a signal in whatever process embeds the executor. A SIGPIPE that
// the writes left pending is taken back before the old mask returns.
class sigpipe_block {
 public:
  sigpipe_block() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &saved_);
  }
  ~sigpipe_block() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      struct timespec now = {0, 0};
      sigtimedwait(&pipe_set_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  sigpipe_block(const sigpipe_block&) = delete;
  sigpipe_block& operator=(const sigpipe_block&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t saved_;
  bool was_pending_;
};

// Ends a screen with everything it started: the screen runs in a session of
// its own, so its process group holds the programs it started without exec.
// Falls back to the process alone when the group is gone (the screen moved
// itself elsewhere). The caller makes sure the screen has not been collected,
// so its id still names it and its group.
int kill_screen(pid_t screen) {
  if (kill(-screen, SIGKILL) == 0) return 0;
  return kill(screen, SIGKILL);
}

}  // namespace

exec_cgi::exec_cgi(const html_access_data& item, std::string arg0, std::string requestMethod)
    : environment(std::make_unique<html_access_data>(item)),
      returnCode(0),
      pid(0),
      cancel_cgi(0),
      child_waited(false),
      child_killed(false),
      body_size(0),
      body_sent(0) {
  environment->setRequest(requestMethod.c_str());
  environment->setArg0(arg0.c_str());
  const char* method = environment->getRequest();
  environment->addEnv((std::string("REQUEST_METHOD=") + (method != nullptr ? method : "")).c_str());
  if (environment->getRequestT() == html_access_data::POST) {
    std::string length = "CONTENT_LENGTH=" + std::to_string(strlen(environment->getPost()));
    environment->addEnv(length.c_str());
  }
}

exec_cgi::~exec_cgi() = default;

int exec_cgi::exec() {
  TRACE_FN(kTraceExec | kTraceFlow | kTraceFunction, "\n");
  {
    CHECKED_LOCK(cgi_mutex);
    pid = 0;
  }
  unique_fd fdIn;
  unique_fd fdOut;
  unique_fd fdErr;
  pid_t child = execChild(fdIn, fdOut, fdErr);
  {
    CHECKED_LOCK(cgi_mutex);
    pid = child;
  }
  const char* path = environment->getArgv()[0];
  TRACE(kTraceExec, "exec: %s\n", path);
  TRACE(kTraceExec, "exec: %s, pid= %d, fdIn = %d, fdOut = %d, fdErr = %d\n", path,
        static_cast<int>(child), fdIn.get(), fdOut.get(), fdErr.get());

  int result = -1;
  if (exec_failed) {
    returnCode = 255;
    result = 0;
  } else if (child > 0) {
    {
      sigpipe_block no_sigpipe;
      // The program's input ends with the body (at once for a GET), so a
      // program that reads it to the end finishes.
      body_fd = std::move(fdIn);
      body_size = body_sent = 0;
      if (environment->getRequestT() == html_access_data::POST) sendChild(body_fd.get());
      if (body_sent >= body_size) endBody();
      result = getChild(fdOut.get(), fdErr.get());
    }
    endBody();
    fdOut.reset();
    fdErr.reset();
    returnCode = waitChild(child);
  }

  if (cancelled()) {
    TRACE(kTraceError, "Canceling CGI script...\n");
    stdOut = please_wait_page();
    returnCode = -1;
    return -2;
  }
  return result;
}

void exec_cgi::cancelCGI() {
  pid_t target;
  int rc = 0;
  bool sent = false;
  {
    CHECKED_LOCK(cgi_mutex);
    cancel_cgi = 1;
    target = pid;
    // Until exec() has marked the child waited for, the child is running or
    // a zombie, so its id cannot belong to anyone else yet.
    if (pid > 0 && !child_waited) {
      rc = kill_screen(pid);
      child_killed = true;
      sent = true;
    }
  }
  if (!sent) TRACE(kTraceError, "Unable to kill, no active pid.\n");
  TRACE(kTraceShutdown, "kill(%d) rc = %d\n", static_cast<int>(target), rc);
}

pid_t exec_cgi::execChild(unique_fd& fdIn, unique_fd& fdOut, unique_fd& fdErr) {
  unique_pipe in, out, err;
  if (!make_pipe(&in)) {
    TRACE_FN(kTraceError | kTraceFunction, "Unable to create fdIn pipe\n");
    return -1;
  }
  if (!make_pipe(&out)) {
    TRACE_FN(kTraceError | kTraceFunction, "Unable to create fdOut pipe\n");
    return -1;
  }
  if (!make_pipe(&err)) {
    TRACE_FN(kTraceError | kTraceFunction, "Unable to create fdErr pipe\n");
    return -1;
  }
  pid_t child = -1;
  int rc = spawn_setup(in, out, err).spawn(&child, environment->getArgv()[0],
                                           environment->getArgv(), environment->getEnvp());
  // The child's ends close when this returns, on every path; the parent's go
  // to the caller only when a program runs.
  if (rc == EAGAIN) {
    // No process could be made: nothing ran.
    TRACE_FN(kTraceError | kTraceFunction, "Unable to fork\n");
    return -1;
  }
  if (rc != 0) {
    // The program could not be executed; its (already collected) child
    // would have shown this page and ended with 255.
    stdOut = std::string("Content-type: text/plain\n\n") +
             "Internal install engine failure -- unable to exec " + environment->getArgv()[0] +
             ".\n";
    exec_failed = true;
    return 0;
  }
  fdIn = std::move(in.write_end);
  fdOut = std::move(out.read_end);
  fdErr = std::move(err.read_end);
  return child;
}

int exec_cgi::sendChild(int fdIn) {
  TRACE_FN(kTraceExec | kTraceFunction, "%d\n", fdIn);
  body_size = strlen(environment->getPost());
  body_sent = 0;
  if (body_size == 0) return 0;
  // A body larger than the pipe would block here while the program may be
  // blocked writing its own output first; getChild goes on writing instead.
  int flags = fcntl(fdIn, F_GETFL);
  if (flags >= 0) fcntl(fdIn, F_SETFL, flags | O_NONBLOCK);
  sendPending();
  return 0;
}

void exec_cgi::endBody() { body_fd.reset(); }

void exec_cgi::sendPending() {
  const char* body = environment->getPost();
  while (body_sent < body_size) {
    ssize_t n = write(body_fd.get(), body + body_sent, body_size - body_sent);
    if (n > 0) {
      body_sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      // EPIPE: the program has closed its input or ended; the rest of the
      // body has no reader.
      body_sent = body_size;
    }
  }
  endBody();
}

int exec_cgi::getChild(int fdOut, int fdErr) {
  // A stream that has ended leaves the wait (fd -1 is skipped by poll), so
  // the passes never spin while the other one is still open.
  struct pollfd fds[3] = {{fdOut, POLLIN, 0}, {fdErr, POLLIN, 0}, {-1, POLLOUT, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    fds[2].fd = body_fd.valid() && body_sent < body_size ? body_fd.get() : -1;
    TRACE_FN(kTraceExec | kTraceFunction, "select\n");
    int ready = poll(fds, 3, 1000);
    TRACE(kTraceExec, "exec: getChild: select ret = %d\n", ready);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (ready == 0) {
      TRACE(kTraceFlow, "Waiting for child to finish...\n");
      if (cancelled()) return -2;
      continue;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      TRACE(kTraceExec, "exec: getChild: read fdOut\n");
      if (!read_chunk(fdOut, &stdOut, "stdOut")) fds[0].fd = -1;
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      TRACE(kTraceExec, "exec: getChild: read fdErr\n");
      if (!read_chunk(fdErr, &stdErr, "stdErr")) fds[1].fd = -1;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) sendPending();
  }
  return 0;
}

int exec_cgi::waitChild(pid_t child) {
  int status = 0;
  TRACE(kTraceExec, "exec: waitpid: %d %d\n", static_cast<int>(child), status);
  // A run cancelled before its child was known: the child was left running
  // and collection ended at its first silent second. Stop it now rather than
  // wait for as long as it likes.
  bool late_kill = false;
  int rc = 0;
  {
    CHECKED_LOCK(cgi_mutex);
    if (cancel_cgi != 0 && !child_killed) {
      rc = kill_screen(child);
      child_killed = true;
      late_kill = true;
    }
  }
  if (late_kill) TRACE(kTraceShutdown, "kill(%d) rc = %d\n", static_cast<int>(child), rc);
  // Wait without collecting the status first: until it is collected the id
  // cannot be reused, so a cancelCGI() arriving meanwhile may still kill it.
  siginfo_t info;
  while (waitid(P_PID, child, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    CHECKED_LOCK(cgi_mutex);
    child_waited = true;
  }
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int code = (status >> 8) & 0xff;
  TRACE(kTraceExec, "exec ret code: %d - %d\n", code, status);
  return code;
}

bool exec_cgi::cancelled() {
  CHECKED_LOCK(cgi_mutex);
  return cancel_cgi != 0;
}
