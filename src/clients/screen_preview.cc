/*
 * Reads a running engine's screen list and where it runs its screens, then runs one screen program
 * here as the engine would. read_engine_screens sends a status request over the engine's socket
 * within the KDL_CLIENT_TIMEOUT deadline and takes the engine's pid from the socket's peer
 * credentials. It reads the engine's working directory and PATH from /proc for that pid.
 * preview_screen uses that result, so it must come after; it changes this process's working
 * directory and PATH before running the screen through exec_cgi with GET.
 */
#include "screen_preview.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client_deadline.h"
#include "engine_client.h"
#include "engine_peer.h"
#include "exec_cgi.h"
#include "html_access_data.h"
#include "unique_fd.h"

namespace {

// One exchange by `deadline`: the request, then everything the engine
// writes. False when time ran out, the connection failed or the engine
// ended before answering.
bool exchange(int fd, const std::string& block, const client_deadline& deadline,
              std::string* reply) {
  const engine_peer engine(fd);
  std::string request =
      "<PPID>" + std::to_string(getppid()) + "</PPID>\n<client>\n" + block + "</client>\n";
  size_t done = 0;
  while (done < request.size()) {
    if (!deadline.wait_for(fd, POLLOUT)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT keeps send
    // from blocking past the deadline, which wait_for checks first.
    ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += n;
  }
  // Closing the sending side tells the engine the request is complete while its reply can still be
  // read.
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    if (!deadline.wait_for(fd, POLLIN)) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) return engine.now() != engine_peer::state::ended;
    reply->append(buf, n);
  }
}

// The list screens of a status reply: "[* ]<file> (<id>)" lines, the finish
// screen's line last.
std::vector<std::string> list_screens(const std::string& status) {
  std::vector<std::string> lines;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Example: "* intro.cgi (3)" gives "intro.cgi". rfind cuts only at the last " (", so a file
    // name that contains " (" stays whole.
    if (line.compare(0, 2, "* ") == 0) line.erase(0, 2);
    size_t open = line.rfind(" (");
    lines.push_back(open == std::string::npos ? line : line.substr(0, open));
  }
  if (!lines.empty()) lines.pop_back();  // the finish screen, or "(none)"
  return lines;
}

// The value of `name` in a process's environment file, NUL-separated.
std::string environment_value(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  // The "=" in the compared prefix keeps "PATHX=..." from matching "PATH"; the first match is
  // returned.
  while (std::getline(in, entry, '\0')) {
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
  }
  return "";
}

}  // namespace

bool read_engine_screens(const char* socket, engine_screens* out, std::string* error) {
  const int seconds = parse_client_timeout(getenv("KDL_CLIENT_TIMEOUT"));
  // parse_client_timeout gives 0 for a value it refuses.
  if (seconds == 0) {
    *error = "KDL_CLIENT_TIMEOUT is not a whole number of seconds from 1 to " +
             std::to_string(kMaxClientTimeoutSeconds);
    return false;
  }
  const client_deadline deadline(seconds);
  unique_fd fd(serv_connect(socket));
  if (!fd) {
    *error = std::string("cannot reach the install engine at ") + socket + ": " + strerror(errno);
    return false;
  }
  struct ucred peer;
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the pid of the process at the other end of the socket. It is read before the
  // connection is closed.
  bool have_peer = getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  std::string status;
  bool ok = exchange(fd.get(), "<screen>\n<status/>\n</screen>\n", deadline, &status);
  fd.reset();
  if (!ok || !have_peer) {
    *error =
        "the install engine did not give its screen list (it ended, or gave no answer within " +
        std::to_string(seconds) + " seconds: KDL_CLIENT_TIMEOUT)";
    return false;
  }
  char cwd[PATH_MAX];
  std::string link = "/proc/" + std::to_string(peer.pid) + "/cwd";
  // readlink adds no NUL and its result is assigned by length; the one byte kept spare is never
  // filled.
  ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
  if (n < 0) {
    *error = "cannot see the install engine's working directory (" + link + ": " + strerror(errno) +
             "); run the check as the engine's user";
    return false;
  }
  out->cwd.assign(cwd, n);
  out->path = environment_value(peer.pid, "PATH");
  out->files = list_screens(status);
  return true;
}

std::string preview_screen(const engine_screens& engine, const std::string& file) {
  // The screen's file name is taken relative to the engine's directory, so the chdir comes first;
  // a failed chdir gives "".
  if (chdir(engine.cwd.c_str()) != 0) return "";
  if (!engine.path.empty()) setenv("PATH", engine.path.c_str(), 1);
  html_access_data request;
  request.setRequest("GET");
  request.addEnv("HTTP_USER_AGENT=KDL answer check");
  request.addEnv("KDL_ANSWER_CHECK=1");
  exec_cgi run(request, file, "GET");
  // A failed run and a non-zero exit code both give "", like a screen that prints nothing.
  if (run.exec() != 0 || run.getReturnCode() != 0) return "";
  return run.getStdOut();
}
