// The sample installer as a browser meets it: run-installer.sh starts the
// engine and lighttpd, and the test speaks HTTP to 127.0.0.1 with a small
// socket client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_runner.h"
#include "engine_harness.h"
#include "gtest/gtest.h"
#include "test_files.h"
#include "unique_fd.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct http_reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

int connect_tcp(int port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd && connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
    return fd.release();
  }
  return -1;
}

// One HTTP/1.0 request; the server closes the connection after the reply.
http_reply http(int port, const std::string& method, const std::string& path,
                const std::string& body = "") {
  http_reply reply;
  unique_fd fd(connect_tcp(port));
  if (!fd) {
    ADD_FAILURE() << "connect to port " << port << ": " << strerror(errno);
    return reply;
  }
  std::string request = method + " " + path +
                        " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: installer-http-test\r\n";
  if (method == "POST") {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  bool timed_out = false;
  std::string raw;
  if (write_all(fd.get(), request)) raw = read_until_eof(fd.get(), kPatienceSeconds, &timed_out);
  fd.reset();
  EXPECT_FALSE(timed_out) << method << " " << path;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no HTTP header in: " << raw;
    return reply;
  }
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// A form body from name/value pairs, URL-encoded as a browser does.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      for (unsigned char c : *part) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          char hex[4];
          snprintf(hex, sizeof hex, "%%%02X", c);
          out += hex;
        }
      }
      if (part == &name) out += '=';
    }
  }
  return out;
}

std::string heading(const std::string& page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("<h1>([^<]*)</h1>")) ? m[1].str() : "(no heading)";
}

int free_port() {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return port;
}

// run-installer.sh in a process group of its own, as a terminal would run
// it, with its output on a pipe.
class installer_run {
 public:
  // `step_seconds`: the length of each step of the sample's install job.
  explicit installer_run(const std::string& step_seconds = "0.1") : port_(free_port()) {
    unique_pipe out;
    if (!out.open(O_CLOEXEC)) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "KDL_", 4) != 0) env.push_back(*e);
    }
    env.push_back(std::string("KDL_BIN_DIR=") + KDL_BIN_DIR);
    env.push_back("KDL_INSTALL_STEP_SECONDS=" + step_seconds);
    std::vector<std::string> args = {RUN_INSTALLER, std::to_string(port_)};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 2);
    // A terminal's Ctrl-C reaches a program whose SIGINT is not ignored,
    // whatever this test inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    int rc = posix_spawn(&pid_, RUN_INSTALLER, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out.write_end.reset();
    out_fd_ = std::move(out.read_end);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << strerror(rc);
      pid_ = -1;
      return;
    }
    // Ready once it names the address to open.
    const std::string ready =
        "KDL installer: open http://127.0.0.1:" + std::to_string(port_) + "/ in a web browser";
    auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
    while (output_.find(ready) == std::string::npos ||
           output_.find("are in ") == std::string::npos || output_.back() != '\n') {
      if (!read_some(deadline)) {
        ADD_FAILURE() << "run-installer.sh did not get ready:\n" << output_;
        return;
      }
    }
    std::smatch m;
    if (std::regex_search(output_, m, std::regex("are in (/[^\n]+)\n"))) run_dir_ = m[1].str();
  }

  ~installer_run() {
    if (pid_ > 0) stop(SIGTERM);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // A script that had to be killed left its folder behind.
    if (!run_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(run_dir_, ignored);
    }
  }

  // Sends `sig` to the whole process group, as Ctrl-C in a terminal does,
  // and waits for the script. Returns its exit status, -1 when it was
  // still running after kPatienceSeconds.
  int stop(int sig) {
    kill(-pid_, sig);
    auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
    while (read_some(deadline)) {
    }
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (clock_type::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int port() const { return port_; }
  const std::string& run_dir() const { return run_dir_; }
  const std::string& output() const { return output_; }

 private:
  // Reads what the script printed; false at end of output or the deadline.
  bool read_some(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (!out_fd_ || left.count() <= 0) return false;
    struct pollfd pfd = {out_fd_.get(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_fd_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, n);
    return true;
  }

  int port_;
  pid_t pid_ = -1;
  unique_fd out_fd_;
  std::string output_;
  std::string run_dir_;
};

class InstallerHttp : public ::testing::Test {
 protected:
  http_reply get(const std::string& path = "/install") { return http(run_.port(), "GET", path); }
  http_reply post(const std::vector<std::pair<std::string, std::string>>& fields) {
    return http(run_.port(), "POST", "/install", form(fields));
  }

  // Walks the installer once in the browser up to the installation and
  // saves the answers with var-client; returns the file's path.
  std::string record_answers() {
    get();
    post({{"Next", "Start"}});
    post({{"hostname", "replay-1"},
          {"rootpw", "pw&1"},
          {"ssh", "on"},
          {"board", "ppc"},
          {"timezone", "Asia/Tokyo"},
          {"packages", "tracing"},
          {"motd", "hi"},
          {"Next", "Next"}});
    http_reply r = post({{"mode", "static"},
                         {"address", "10.0.0.9"},
                         {"netmask", "255.255.255.0"},
                         {"gateway", "10.0.0.1"},
                         {"dns", ""},
                         {"Next", "Next"}});
    EXPECT_EQ(heading(r.body), "Installing");
    std::string answers = run_.run_dir() + "/answers";
    client_result saved =
        run_client(std::string(KDL_BIN_DIR) + "/var-client", {"var-client", "--save", answers},
                   run_.run_dir() + "/engine.sock");
    EXPECT_EQ(saved.status, 0) << saved.err;
    return answers;
  }

  installer_run run_;
};

TEST_F(InstallerHttp, ServesTheInstallerAndItsFilesOnly) {
  http_reply r = get("/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/install");

  r = get("/install");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(heading(r.body), "Welcome");
  EXPECT_NE(r.body.find("<body class=\"main\">"), std::string::npos);

  r = get("/images/scrolling_bar.gif");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/gif");
  EXPECT_EQ(r.body.substr(0, 6), "GIF89a");
  EXPECT_TRUE(r.body == read_file(std::string(INSTALLER_DIR) + "/images/scrolling_bar.gif"));

  r = get("/style/installer.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/css; charset=utf-8");
  EXPECT_EQ(r.body, read_file(std::string(INSTALLER_DIR) + "/style/installer.css"));

  // Browsers asked for /favicon.ico on every page and were refused (403).
  EXPECT_NE(get("/install").body.find("<link rel=\"icon\" href=\"images/favicon.ico\">"),
            std::string::npos);
  for (const char* path : {"/favicon.ico", "/images/favicon.ico"}) {
    SCOPED_TRACE(path);
    r = get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "image/vnd.microsoft.icon");
    EXPECT_TRUE(r.body == read_file(std::string(INSTALLER_DIR) + "/images/favicon.ico"));
  }

  for (const char* path : {"/lighttpd.conf", "/screens/common.sh", "/webpages/badpost.html",
                           "/installer", "/install/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 403);
  }
}

// Every screen in order, with the validation page, the Back button and the
// background job on the way.
TEST_F(InstallerHttp, WalkFromTheFirstScreenToTheFinish) {
  EXPECT_EQ(heading(get().body), "Welcome");
  http_reply r = post({{"Next", "Start"}});
  EXPECT_EQ(heading(r.body), "Target system");
  EXPECT_NE(r.body.find("<input name=\"hostname\" type=\"text\" value=\"kdl-board\""),
            std::string::npos);

  const std::vector<std::pair<std::string, std::string>> system = {
      {"hostname", "gate-7"},
      {"rootpw", "s3cret&more"},
      {"ssh", "on"},
      {"board", "ppc"},
      {"timezone", "Asia/Tokyo"},
      {"packages", "tracing"},
      // Two lines, as a browser sends a text area's.
      {"motd", "Hello <world>\r\n& \"all\""},
      {"Next", "Next"}};
  r = post(system);
  EXPECT_EQ(heading(r.body), "Network settings");

  // A post that fails the check shows the screen again with the reason and
  // the values as typed.
  r = post({{"mode", "static"},
            {"address", "300.1.2.3"},
            {"netmask", "255.255.255.0"},
            {"gateway", ""},
            {"dns", ""},
            {"Next", "Next"}});
  EXPECT_EQ(heading(r.body), "Network settings");
  EXPECT_NE(r.body.find("The address &ldquo;300.1.2.3&rdquo; is not an IPv4 address"),
            std::string::npos);
  EXPECT_NE(r.body.find("<input name=\"address\" type=\"text\" value=\"300.1.2.3\""),
            std::string::npos);
  EXPECT_NE(r.body.find("<input name=\"mode\" type=\"radio\" value=\"static\" checked />"),
            std::string::npos);

  // Back shows the previous screen with what was posted there.
  r = post({{"mode", "static"}, {"address", "300.1.2.3"}, {"Prev", "Back"}});
  EXPECT_EQ(heading(r.body), "Target system");
  EXPECT_NE(r.body.find("value=\"gate-7\""), std::string::npos);
  EXPECT_NE(r.body.find("<input name=\"board\" type=\"radio\" value=\"ppc\" checked />"),
            std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"Asia/Tokyo\" selected>"), std::string::npos);
  EXPECT_NE(r.body.find(">Hello &lt;world&gt;\n&amp; &quot;all&quot;</textarea>"),
            std::string::npos);

  r = post(system);
  EXPECT_EQ(heading(r.body), "Network settings");
  r = post({{"mode", "static"},
            {"address", "10.0.0.5"},
            {"netmask", "255.255.255.0"},
            {"gateway", "10.0.0.1"},
            {"dns", ""},
            {"Next", "Next"}});
  EXPECT_EQ(heading(r.body), "Installing");
  // A running job's page had a form, which an unattended replay posted back
  // to back for as long as the job ran.
  EXPECT_NE(r.body.find("Installing&hellip;"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<form"), std::string::npos) << r.body;

  // The job runs in the background; the page follows it.
  auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
  while (r.body.find("<td id=\"job-state\">Finished</td>") == std::string::npos &&
         clock_type::now() < deadline) {
    if (r.body.find("Installing&hellip;") != std::string::npos) {
      EXPECT_EQ(r.body.find("<form"), std::string::npos) << r.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = get();
  }
  ASSERT_NE(r.body.find("<td id=\"job-state\">Finished</td>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Running: False\nret: 0"), std::string::npos);
  EXPECT_NE(r.body.find("<form name=\"install\""), std::string::npos) << r.body;

  r = post({{"Next", "Next"}});
  EXPECT_EQ(heading(r.body), "Summary");
  for (const char* row : {"<tr><th>Host name</th><td>gate-7</td></tr>",
                          "<tr><th>Administrator password</th><td>set</td></tr>",
                          "<tr><th>SSH server</th><td>yes</td></tr>",
                          "<tr><th>Board</th><td>PowerPC communications board</td></tr>",
                          "<tr><th>Time zone</th><td>Asia/Tokyo</td></tr>",
                          "<tr><th>Packages</th><td>tracing</td></tr>",
                          // A text area's lines were shown run together.
                          "<tr><th>Login message</th><td>Hello &lt;world&gt;<br>\n&amp; "
                          "&quot;all&quot;</td></tr>",
                          "<tr><th>Network</th><td>fixed: 10.0.0.5 / 255.255.255.0, gateway "
                          "10.0.0.1</td></tr>"}) {
    EXPECT_NE(r.body.find(row), std::string::npos) << row;
  }

  r = post({{"Next", "Finish"}});
  EXPECT_EQ(heading(r.body), "Installation complete");
  EXPECT_NE(r.body.find("gate-7 is ready."), std::string::npos);
  // The finish screen stays, whatever comes.
  EXPECT_EQ(heading(get().body), "Installation complete");
}

TEST_F(InstallerHttp, BadPostShowsTheOutOfDatePage) {
  get();
  EXPECT_EQ(heading(post({{"Next", "Start"}}).body), "Target system");
  http_reply r = post({{"stranger", "1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, read_file(std::string(INSTALLER_DIR) + "/webpages/badpost.html")
                            .substr(strlen("Content-type: text/html; charset=utf-8\n\n")) +
                        "\n");
  // Nothing moved: the current screen is still the form.
  EXPECT_EQ(heading(get().body), "Target system");
}

// Ctrl-C stops lighttpd and the engine and removes the run's files.
TEST_F(InstallerHttp, InterruptStopsEverything) {
  std::string run_dir = run_.run_dir();
  ASSERT_FALSE(run_dir.empty());
  ASSERT_TRUE(std::filesystem::exists(run_dir + "/engine.sock"));
  EXPECT_EQ(run_.stop(SIGINT), 0) << run_.output();
  EXPECT_NE(run_.output().find("installer stopped\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run_dir));
  EXPECT_EQ(connect_tcp(run_.port()), -1);
  // No process of the run is left: they all name the run's folder.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = read_file(entry.path().string() + "/cmdline");
    EXPECT_EQ(cmdline.find(run_dir), std::string::npos) << entry.path();
  }
}

// After the engine has quit, the browser gets the gateway's reload advice.
TEST_F(InstallerHttp, EngineGoneShowsTheReloadAdvice) {
  unique_fd fd(connect_unix(run_.run_dir() + "/engine.sock"));
  ASSERT_GE(fd.get(), 0);
  write_all(fd.get(), canonical_request("<quit/>\n"));
  read_until_eof(fd.get(), kPatienceSeconds);
  fd.reset();
  // Gone means gone: until the engine has exited, its socket still takes
  // connections that it never serves.
  auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
  for (;;) {
    fd.reset(connect_unix(run_.run_dir() + "/engine.sock"));
    if (!fd || clock_type::now() >= deadline) break;
    fd.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_LT(fd.get(), 0) << "the engine did not exit";
  http_reply r = get();
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_NE(r.body.find("Unable to connect to the installer engine via the socket.\n"
                        "This may indicate the installation process has completed"),
            std::string::npos)
      << r.body;
}

// The engine's pid, as its socket tells it.
pid_t engine_pid(const std::string& socket) {
  unique_fd fd(connect_unix(socket));
  if (!fd) return -1;
  struct ucred peer;
  socklen_t size = sizeof peer;
  pid_t pid = getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : -1;
  shutdown(fd.get(), SHUT_WR);
  read_until_eof(fd.get(), kPatienceSeconds);
  return pid;
}

// An engine killed in the middle of the walk is started again by the script
// from its checkpoint, and the browser's reload finds the screen it was on
// with every answer in place.
TEST_F(InstallerHttp, KilledEngineIsStartedAgainWhereTheWalkStood) {
  get();
  post({{"Next", "Start"}});
  http_reply r = post({{"hostname", "gate-9"},
                       {"rootpw", "pw&1"},
                       {"ssh", "on"},
                       {"board", "x86"},
                       {"timezone", "Asia/Tokyo"},
                       {"packages", "tracing"},
                       {"motd", "hi \"there\""},
                       {"Next", "Next"}});
  ASSERT_EQ(heading(r.body), "Network settings");
  const std::string socket = run_.run_dir() + "/engine.sock";
  pid_t killed = engine_pid(socket);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);

  auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
  pid_t restarted = -1;
  while (clock_type::now() < deadline) {
    restarted = engine_pid(socket);
    if (restarted > 0 && restarted != killed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(restarted, 0);
  ASSERT_NE(restarted, killed);
  r = get();
  EXPECT_EQ(heading(r.body), "Network settings") << r.body;
  r = post({{"Prev", "Back"}});
  EXPECT_EQ(heading(r.body), "Target system");
  EXPECT_NE(r.body.find("<input name=\"hostname\" type=\"text\" value=\"gate-9\""),
            std::string::npos);
  EXPECT_NE(r.body.find("<input name=\"board\" type=\"radio\" value=\"x86\" checked />"),
            std::string::npos);
  EXPECT_NE(r.body.find(">hi &quot;there&quot;</textarea>"), std::string::npos);
  EXPECT_NE(read_file(run_.run_dir() + "/engine.log").find("Checkpoint "), std::string::npos);
  EXPECT_EQ(run_.stop(SIGTERM), 0);
  EXPECT_NE(run_.output().find("the engine stopped (exit status 137); starting it again from its "
                               "checkpoint"),
            std::string::npos)
      << run_.output();
}

// An installation walked once in the browser, saved, then replayed on a
// fresh engine by automation while the browser watches. The replay once
// began before the browser first looked and could end before it looked
// again, so the progress page was missed: now the browser's first request
// starts the walk and sees the progress page whatever the machine's speed.
TEST_F(InstallerHttp, RecordedAnswersReplayUnattended) {
  std::string answers = record_answers();
  ASSERT_FALSE(HasFailure());
  const std::string bin = KDL_BIN_DIR;
  installer_run fresh;
  const std::string sock = fresh.run_dir() + "/engine.sock";
  EXPECT_EQ(run_client(bin + "/var-client", {"var-client", "--load", answers}, sock).status, 0);
  EXPECT_EQ(run_client(bin + "/automate-client", {"automate-client", "--start"}, sock).status, 0);
  std::string page = http(fresh.port(), "GET", "/install").body;
  EXPECT_NE(page.find("<title>Automated Install Progress</title>"), std::string::npos) << page;
  auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
  while (heading(page) != "Installation complete" && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    page = http(fresh.port(), "GET", "/install").body;
  }
  ASSERT_EQ(heading(page), "Installation complete") << page;
  EXPECT_NE(page.find("replay-1 is ready."), std::string::npos);
  client_result status =
      run_client(bin + "/automate-client", {"automate-client", "--status"}, sock);
  EXPECT_NE(status.out.find(" Finished: True\n"), std::string::npos) << status.out;
}

// A second client asking for the status every 20 ms while automation walked
// the screens hung the engine for good: the status request waited for the
// automation step, and the step's screen for the engine.
TEST_F(InstallerHttp, UnattendedWalkFinishesWhileStatusIsPolled) {
  std::string answers = record_answers();
  ASSERT_FALSE(HasFailure());
  const std::string automate_client = std::string(KDL_BIN_DIR) + "/automate-client";
  installer_run fresh;
  const std::string sock = fresh.run_dir() + "/engine.sock";
  EXPECT_EQ(
      run_client(std::string(KDL_BIN_DIR) + "/var-client", {"var-client", "--load", answers}, sock)
          .status,
      0);
  std::atomic<bool> walking{true};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (walking) {
      client_result r = run_client(automate_client, {"automate-client", "--status"}, sock);
      EXPECT_EQ(r.status, 0) << r.err;
      // The result line first, from the same snapshot as the status lines.
      EXPECT_EQ(r.out.rfind("Result: ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("\nAutomation: "), std::string::npos) << r.out;
      if (r.out.rfind("Result: finished\n", 0) == 0) {
        EXPECT_NE(r.out.find(" Finished: True\n"), std::string::npos) << r.out;
      }
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(run_client(automate_client, {"automate-client", "--go"}, sock).status, 0);
  std::string status;
  auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
  while (status.find(" Finished: True\n") == std::string::npos && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = run_client(automate_client, {"automate-client", "--status"}, sock).out;
  }
  walking = false;
  poller.join();
  EXPECT_NE(status.find(" Finished: True\n"), std::string::npos) << status;
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(heading(http(fresh.port(), "GET", "/install").body), "Installation complete");
}

// A job killed by a signal was reported as "ret: 0", and the install screen
// said the installation had finished (at 5%).
TEST(InstallerJob, KilledJobIsAFailure) {
  installer_run run("30");  // a job of 150 s: it is still running when killed
  const int port = run.port();
  auto post = [port](const std::vector<std::pair<std::string, std::string>>& fields) {
    return http(port, "POST", "/install", form(fields));
  };
  http(port, "GET", "/install");
  post({{"Next", "Start"}});
  post({{"hostname", "k"},
        {"rootpw", "p"},
        {"board", "x86"},
        {"timezone", "UTC"},
        {"motd", "m"},
        {"Next", "Next"}});
  http_reply r = post({{"mode", "dhcp"}, {"Next", "Next"}});
  ASSERT_EQ(heading(r.body), "Installing") << r.body;
  ASSERT_NE(r.body.find("Installing&hellip;"), std::string::npos) << r.body;

  const std::string sock = run.run_dir() + "/engine.sock";
  const std::string bin = KDL_BIN_DIR;
  client_result job = run_client(bin + "/var-client", {"var-client", "install:job"}, sock);
  ASSERT_EQ(job.status, 0) << job.err;
  const std::string id = job.out.substr(0, job.out.find('\n'));
  client_result killed = run_client(bin + "/daemon-client", {"daemon-client", "--kill", id}, sock);
  EXPECT_EQ(killed.out, "Err: 0 (Success)\n\n");

  // The page follows the job: it shows the failure once the engine reaped it.
  auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
  r = http(port, "GET", "/install");
  while (r.body.find("Installing&hellip;") != std::string::npos && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = http(port, "GET", "/install");
  }
  EXPECT_NE(r.body.find("<td id=\"job-state\">Failed (killed by signal 9)</td>"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("Running: False\nret: 137"), std::string::npos) << r.body;
  // Next does not move on from a failed installation.
  r = post({{"Next", "Next"}});
  EXPECT_EQ(heading(r.body), "Installing");
  EXPECT_NE(r.body.find("The installation failed: it cannot go on."), std::string::npos) << r.body;
}

}  // namespace
