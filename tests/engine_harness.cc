/*
 * Runs the engine binary as a child process that listens on a Unix socket in a fresh temporary
 * directory, and talks to it with one request per connection. The constructor forks, can drop to
 * another user, and execs the engine with a log path and the socket path in its environment, then
 * retries connecting until the engine answers. exchange writes a request and reads until the
 * engine closes the connection. quit sends a quit request and reaps the child; the destructor then
 * falls back to SIGKILL and deletes the directory.
 */
#include "engine_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "test_files.h"
#include "unique_fd.h"
#include "wait_until.h"

namespace {

std::string make_temp_dir() {
  char pattern[] = "/tmp/kdl-engine-XXXXXX";
  char* dir = mkdtemp(pattern);
  if (dir == nullptr) return "";
  // Other users must reach the socket for the access tests.
  chmod(dir, 0755);
  return dir;
}

}  // namespace

int connect_unix(const std::string& path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that leaves no room for the terminating NUL in sun_path is rejected rather than
  // truncated.
  if (path.size() >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path.c_str());
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // release hands the descriptor to the caller; on the earlier returns unique_fd closes the
  // socket.
  return fd.release();
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send() keeps a closed peer from raising SIGPIPE; pipes need write().
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, so the loop cannot spin without advancing.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

std::string read_until_eof(int fd, int seconds, bool* timed_out) {
  std::string out;
  if (timed_out != nullptr) *timed_out = false;
  char buf[65536];
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    // The timeout restarts for each read, so a reply that keeps arriving can take longer than
    // seconds in total. A poll error other than EINTR is reported the same way as a timeout.
    int rc = poll(&pfd, 1, seconds * 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      if (timed_out != nullptr) *timed_out = true;
      return out;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed, which is the normal end of a reply; a read error also ends it
    // without setting timed_out.
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

// For example, block "<x/>\n" with ppid 42 gives "<PPID>42</PPID>\n<client>\n<x/>\n</client>\n".
std::string canonical_request(const std::string& block, long ppid) {
  return "<PPID>" + std::to_string(ppid) + "</PPID>\n<client>\n" + block + "</client>\n";
}

std::string please_wait(const std::string& screen) {
  return "Content-type: text/html\n\n<html>\n<head>\n<title>Please Wait</title>\n"
         "<meta http-equiv=\"refresh\" content=\"5\">\n</head>\n<body class=\"main\">\n"
         "<table border=1 width=400 align=center>\n<tr><td><b>Processing: " +
         screen +
         "</b></td></tr><tr><td></td></tr><tr><td align=center><img "
         "src=\"images/scrolling_bar.gif\" width=\"400\" height=\"20\" ALT=\"Please "
         "Wait\"></td></tr></table></body>\n</html>\n";
}

engine_process::engine_process(const std::vector<std::string>& extra_args, const std::string& cwd,
                               uid_t user, const setup& before_exec) {
  dir_ = make_temp_dir();
  if (dir_.empty()) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  // The same id is used as uid and gid, so a child running as that user can create its socket
  // here.
  if (user != 0 && chown(dir_.c_str(), user, user) != 0) {
    ADD_FAILURE() << "chown " << dir_ << ": " << strerror(errno);
    return;
  }
  socket_path_ = dir_ + "/engine.sock";
  log_path_ = dir_ + "/engine.log";

  std::vector<std::string> args = {KDL_ENGINE_BIN, "-l", log_path_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // The distinct exit codes let wait_exit tell a failed chdir (126), a failed hook or privilege
    // drop (125) and a failed exec (127) apart.
    setenv("KDL_INSTALLER_SOCKET", socket_path_.c_str(), 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (before_exec && !before_exec(dir_)) _exit(125);
    // Supplementary groups and gid must change before setuid, because an unprivileged process can
    // no longer change them.
    if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
      _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return;
  }
  const bool accepted = wait_until([this] {
    unique_fd fd(connect_unix(socket_path_));
    if (!fd) return false;
    // An empty connection is answered as an unknown request and costs the
    // engine nothing else.
    shutdown(fd.get(), SHUT_WR);
    read_until_eof(fd.get(), kPatienceSeconds);
    return true;
  });
  if (!accepted) {
    ADD_FAILURE() << "engine did not open " << socket_path_ << " within " << kPatienceSeconds
                  << " s";
  }
}

engine_process::~engine_process() {
  // A clean quit is tried first; pid_ stays positive only if the child was not reaped in time, and
  // then it is killed.
  if (pid_ > 0) quit();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string engine_process::exchange(const std::string& request) const {
  unique_fd fd(connect_unix(socket_path_));
  if (!fd) {
    ADD_FAILURE() << "connect " << socket_path_ << ": " << strerror(errno);
    return "";
  }
  bool timed_out = false;
  std::string reply;
  if (write_all(fd.get(), request)) reply = read_until_eof(fd.get(), kPatienceSeconds, &timed_out);
  fd.reset();
  EXPECT_FALSE(timed_out) << "no end of reply within " << kPatienceSeconds
                          << " s for request: " << request;
  return reply;
}

int engine_process::quit(int seconds) {
  if (pid_ <= 0) return -1;
  unique_fd fd(connect_unix(socket_path_));
  if (fd) {
    write_all(fd.get(), canonical_request("<quit/>\n"));
    read_until_eof(fd.get(), seconds);
    fd.reset();
  }
  return wait_exit(seconds);
}

int engine_process::wait_exit(int seconds) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // WNOHANG keeps each check from blocking so wait_until can give up. pid_ is cleared only after a
  // reap, so the destructor never signals a reaped pid.
  const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
  if (!ended) return -1;
  pid_ = -1;
  // A child ended by a signal also yields -1, the same as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string engine_process::log() const { return read_file(log_path_); }

pid_t system_pid(const std::string& status_text) {
  auto at = status_text.find("System Pid: ");
  // 12 is the length of "System Pid: "; atoi yields 0 when no digits follow.
  return at == std::string::npos ? -1 : atoi(status_text.c_str() + at + 12);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The command name in parentheses may itself hold spaces or ')', so the state letter is found
  // two characters after the last ')'. For example, "7 (kdl) Z 1" gives 'Z', and a zombie counts
  // as not alive.
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && text.size() > close_paren + 2 &&
         text[close_paren + 2] != 'Z';
}
