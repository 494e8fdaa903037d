/*
 * Runs programs as child processes and starts two kinds of loopback HTTP servers for tests.
 * Children get our environment minus every "*_proxy" entry, plus extra "NAME=value" texts.
 * lighttpd_server writes a configuration and password file into its directory, spawns lighttpd in
 * the foreground and waits until its port accepts connections, trying a fresh port up to five
 * times. mini_server runs a thread that takes one connection at a time, reads the head and the
 * Content-Length body, records the request under `mu_`, then sends the handler's raw answer.
 * stop() must be called before the listening socket goes away; both destructors do so.
 */
#include "web_test_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

extern char** environ;

namespace {

// Monotonic clock, so the 10-second deadlines in serve_one() do not jump when the wall clock is
// changed.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The name is the text before the first "=" (or the whole entry), lowercased, so "HTTPS_PROXY=x"
// and "no_proxy=y" both match.
bool is_proxy_setting(const std::string& entry) {
  std::string name = entry.substr(0, entry.find('='));
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name.size() >= 6 && name.compare(name.size() - 6, 6, "_proxy") == 0;
}

// The pointers point into `texts`, which must outlive them and must not be resized meanwhile; the
// trailing null ends the list as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  for (std::string& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Only a completed connect to the loopback port counts; the socket closes when `fd` leaves scope.
bool connects(int port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A port that nothing listens on right now (the kernel's choice).
int free_port() {
  // Binding port 0 lets the kernel pick; getsockname reads the choice back. The socket closes on
  // return, so another process may take the port before it is used. Returns 0 on failure.
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  return port;
}

// First executable among these fixed paths; "" when none is.
std::string find_lighttpd() {
  for (const char* path : {"/usr/sbin/lighttpd", "/usr/local/sbin/lighttpd", "/usr/bin/lighttpd"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial sends continue from `done`.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send would loop forever, so it counts as failure like any error.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!is_proxy_setting(*e)) env.push_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

program_result run_program(const std::vector<std::string>& argv, const std::string& input,
                           const std::string& cwd, int seconds,
                           const std::vector<std::string>& extra_env) {
  child_options options;
  options.input = input;
  options.cwd = cwd;
  options.seconds = seconds;
  options.env = extra_env;
  // A session of its own: no controlling terminal to prompt on.
  options.new_session = true;
  options.drop_env = is_proxy_setting;
  return run_child(argv, options);
}

bool write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  // A single write; a short write counts as failure.
  bool ok = write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // The close result is checked even after a failed write, and either failure makes the result
  // false.
  ok = fd.close() == 0 && ok;
  // chmod is needed because open applies the umask and ignores `mode` for a file that already
  // exists.
  return ok && chmod(path.c_str(), mode) == 0;
}

lighttpd_server::~lighttpd_server() { stop(); }

bool lighttpd_server::start(const std::string& dir, std::string* err) {
  // Kept for access_log() and the error report below.
  dir_ = dir;
  std::string binary = find_lighttpd();
  if (binary.empty()) {
    *err = "lighttpd is not installed";
    return false;
  }
  // `ec` swallows errors; a missing directory shows up later as lighttpd failing to start.
  std::error_code ec;
  for (const char* sub : {"/www", "/www/dav", "/www/private", "/www/digest"})
    std::filesystem::create_directories(dir + sub, ec);
  // The plain back end keeps "user:password" lines; the password may hold
  // ":" and "@" since only the first ":" splits.
  write_file(dir + "/users", std::string(kUser) + ":" + kPassword + "\n", 0600);
  // The kernel's free port may be taken by the time lighttpd binds it;
  // another one is tried then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::string conf =
        "server.document-root = \"" + dir +
        "/www\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = " +
        std::to_string(port_) +
        "\n"
        "server.errorlog = \"" +
        dir +
        "/error.log\"\n"
        // Tests change files between requests: every request sees them anew.
        "server.stat-cache-engine = \"disable\"\n"
        "server.modules = (\"mod_access\", \"mod_auth\", \"mod_authn_file\", \"mod_cgi\",\n"
        "                  \"mod_webdav\", \"mod_accesslog\")\n"
        "accesslog.filename = \"" +
        dir +
        "/access.log\"\n"
        "index-file.names = (\"index.html\")\n"
        "mimetype.assign = (\".html\" => \"text/html\", \".txt\" => \"text/plain\",\n"
        "                   \".bin\" => \"application/octet-stream\")\n"
        "cgi.assign = (\".cgi\" => \"/bin/sh\")\n"
        "$HTTP[\"url\"] =~ \"^/dav/\" {\n"
        "  webdav.activate = \"enable\"\n"
        "  webdav.is-readonly = \"disable\"\n"
        "}\n"
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = \"" +
        dir +
        "/users\"\n"
        "auth.require = (\n"
        "  \"/private/\" => (\"method\" => \"basic\", \"realm\" => \"" +
        kBasicRealm +
        "\", \"require\" => \"valid-user\"),\n"
        "  \"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"" +
        kDigestRealm +
        "\", \"require\" => \"valid-user\")\n"
        ")\n";
    // Rewritten on each attempt, since the port in it changes.
    std::string conf_path = dir + "/lighttpd.conf";
    write_file(conf_path, conf, 0600);
    std::vector<std::string> args = {binary, "-D", "-f", conf_path};
    std::vector<std::string> env = child_environment();
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input from /dev/null; standard output appended to lighttpd.out and standard error
    // duplicated onto it, so the failure message below can quote it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir + "/lighttpd.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // "-D" keeps lighttpd in the foreground, so `pid_` is the server itself and stop() can signal
    // and reap it.
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      *err = std::string("cannot start lighttpd: ") + strerror(rc);
      return false;
    }
    // Up to 500 checks 10 ms apart, about 5 seconds; a child that has already exited is reaped
    // here and not waited for further.
    for (int i = 0; i < 500; ++i) {
      if (connects(port_)) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    // Kills a server that never accepted before the next port is tried; does nothing when the
    // child already exited.
    stop();
  }
  *err = "lighttpd did not come up: " + read_file(dir + "/lighttpd.out") +
         read_file(dir + "/error.log");
  return false;
}

void lighttpd_server::stop() {
  // pid_ is -1 when nothing runs; waiting after SIGTERM reaps the child so no zombie remains.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string lighttpd_server::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string lighttpd_server::access_log(size_t lines) const {
  // lighttpd writes its access log in batches; a hang-up signal makes it
  // write what it holds.
  if (pid_ > 0) kill(pid_, SIGHUP);
  std::string log;
  // With `lines` 0 the first read is returned; otherwise polls about 5 seconds at most.
  for (int i = 0; i < 500; ++i) {
    log = read_file(dir_ + "/access.log");
    if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) break;
    usleep(10000);
  }
  return log;
}

std::string mini_request::header(const std::string& name) const {
  // Skips the request line. `head` ends in "\r\n", so the last header line is found like the
  // others.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos &&
        strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      // The value starts after the first colon with leading spaces removed; e.g. "content-length:
      // 12" gives "12" for "Content-Length". The first matching line wins.
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  return "";
}

mini_server::~mini_server() { stop(); }

bool mini_server::start(handler h, std::string* err) {
  handler_ = std::move(h);
  listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 again: the bound port is read back after listen, and `port_` is set before the thread
  // starts.
  if (!listen_fd_ || bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_.get(), 16) != 0 ||
      getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *err = std::string("mini server: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void mini_server::stop() {
  if (thread_.joinable()) {
    {
      // Set under `mu_` so a handler in pause() cannot check the predicate and then miss the
      // notify.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    // Joined before the listening socket is closed, so serve() never polls a closed descriptor.
    thread_.join();
  }
  listen_fd_.reset();
}

std::string mini_server::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<mini_request> mini_server::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void mini_server::pause(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void mini_server::serve() {
  while (!stopping_) {
    struct pollfd p = {listen_fd_.get(), POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request waits to be noticed.
    if (poll(&p, 1, 50) <= 0) continue;
    unique_fd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) serve_one(fd.get());
  }
}

void mini_server::serve_one(int fd) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  // One 10-second deadline covers both head and body; a client that sends no blank line in time is
  // dropped unrecorded.
  long long deadline = now_ms() + 10000;
  while (head_end == std::string::npos && now_ms() < deadline && !stopping_) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return;
  mini_request req;
  // Keeps the "\r\n" that ends the last header line, which header() relies on.
  req.head = data.substr(0, head_end + 2);
  size_t sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
  req.method = req.head.substr(0, sp1);
  req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
  // A missing or unreadable Content-Length gives 0, so only bytes that arrived with the head
  // become the body.
  size_t length = strtoul(req.header("Content-Length").c_str(), nullptr, 10);
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length && now_ms() < deadline && !stopping_) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler runs, so requests() shows it even while the handler pauses.
    requests_.push_back(req);
  }
  std::string answer = handler_(req);
  // No answer once stopping; the connection closes when serve()'s `fd` goes out of scope.
  if (!stopping_) send_all(fd, answer);
}

std::string http_answer(const std::string& status, const std::string& headers,
                        const std::string& body) {
  // E.g. ("404 Not Found", "", "no") gives "HTTP/1.1 404 Not Found\r\nContent-Length:
  // 2\r\nConnection: close\r\n\r\nno".
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}
