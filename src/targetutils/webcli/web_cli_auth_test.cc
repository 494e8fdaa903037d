// Credentials: "-auth" answering its realm (Basic and Digest) without a
// prompt, the prompt on a real pseudo-terminal otherwise, "-n", and the
// password kept out of process listings, traces and logs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "web_test_support.h"

namespace {

const std::string kProg = PROG_BIN;
const std::string kSecret = "for alice only\n";

program_result web_cli(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {kProg};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, "", cwd);
}

std::string auth(const std::string& realm,
                 const std::string& password = lighttpd_server::kPassword) {
  return std::string(lighttpd_server::kUser) + ":" + password + "@" + realm;
}

// web-cli with a pseudo-terminal as its controlling terminal and standard
// streams. `answers` are typed, each after the text it waits for appears.
struct terminal_run {
  std::string transcript;
  int status = -1;
};

terminal_run run_on_terminal(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& answers) {
  terminal_run run;
  unique_fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return run;
  std::string slave = ptsname(master.get());
  std::vector<std::string> argv_text = {kProg};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> argv, envp;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setsid();
    int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(127);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);  // in the child before exec: the terminal is on 0, 1 and 2 now
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  size_t next = 0;
  for (int rounds = 0; rounds < 300; ++rounds) {  // 30 s at most
    if (next < answers.size() && run.transcript.find(answers[next].first) != std::string::npos) {
      ssize_t n = write(master.get(), answers[next].second.data(), answers[next].second.size());
      (void)n;
      ++next;
    }
    struct pollfd p = {master.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master.get(), buf, sizeof buf);
    if (n <= 0) break;  // the terminal's last user left
    run.transcript.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  master.reset();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class WebCliAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    dir_->write_file("www/private/s.txt", kSecret);
    dir_->write_file("www/digest/d.txt", kSecret);
    server_ = new lighttpd_server;
    std::string err;
    if (!server_->start(dir_->path(), &err)) FAIL() << err;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static std::string url(const std::string& path) { return server_->url(path); }
  std::string prompt() const {
    return "User name for realm \"" + std::string(lighttpd_server::kBasicRealm) +
           "\" at 127.0.0.1:" + std::to_string(server_->port()) + ": ";
  }

  static temp_dir* dir_;
  static lighttpd_server* server_;
};

temp_dir* WebCliAuthTest::dir_ = nullptr;
lighttpd_server* WebCliAuthTest::server_ = nullptr;

TEST_F(WebCliAuthTest, GivenCredentialsAnswerTheirRealm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string basic = url("/private/s.txt"), digest = url("/digest/d.txt");
  const std::vector<Case> cases = {
      {"Basic", {"-auth", auth(lighttpd_server::kBasicRealm), basic}, kSecret, 0},
      {"Digest", {"-auth", auth(lighttpd_server::kDigestRealm), digest}, kSecret, 0},
      {"quiet too", {"-q", "-auth", auth(lighttpd_server::kBasicRealm), basic}, kSecret, 0},
      {"-cl",
       {"-cl", basic, "-auth", auth(lighttpd_server::kBasicRealm)},
       "Content Length found to be 15\n",
       0},
      {"no credentials, no terminal", {basic}, "Error 401 Unauthorized: " + basic + "\n", 255},
      {"another realm's credentials",
       {"-auth", auth("Other realm"), basic},
       "Error 401 Unauthorized: " + basic + "\n",
       255},
      {"a wrong password",
       {"-auth", auth(lighttpd_server::kBasicRealm, "guess"), basic},
       "Error 401 Unauthorized: " + basic + "\n",
       255},
      {"no realm given: only the user is set",
       {"-n", "-auth", std::string(lighttpd_server::kUser) + ":" + lighttpd_server::kPassword,
        basic},
       "Error 401 Unauthorized: " + basic + "\n",
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program_result r = web_cli(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
  // The server saw the user of the accepted requests.
  EXPECT_NE(server_->access_log(cases.size()).find(" alice ["), std::string::npos);
}

TEST_F(WebCliAuthTest, PromptsOnTheTerminalWithoutEchoingThePassword) {
  temp_dir work;
  const std::string out = work.path() + "/s.txt";
  terminal_run run =
      run_on_terminal({"-o", out, "-auth", auth("Other realm"), url("/private/s.txt")},
                      {{prompt(), std::string(lighttpd_server::kUser) + "\n"},
                       {"Password: ", std::string(lighttpd_server::kPassword) + "\n"}});
  EXPECT_EQ(run.transcript, prompt() + lighttpd_server::kUser + "\r\nPassword: \r\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(out), kSecret);
}

TEST_F(WebCliAuthTest, WrongAnswersAtThePrompt) {
  terminal_run run = run_on_terminal({url("/private/s.txt")},
                                     {{prompt(), "mallory\n"}, {"Password: ", "guess\n"}});
  EXPECT_EQ(run.transcript, prompt() + "mallory\r\nPassword: \r\nError 401 Unauthorized: " +
                                url("/private/s.txt") + "\r\n");
  EXPECT_EQ(run.status, 255);
}

TEST_F(WebCliAuthTest, NoPromptWithNOrQ) {
  const std::string basic = url("/private/s.txt");
  terminal_run run = run_on_terminal({"-n", basic}, {});
  EXPECT_EQ(run.transcript, "Error 401 Unauthorized: " + basic + "\r\n");
  EXPECT_EQ(run.status, 255);
  run = run_on_terminal({"-q", basic}, {});
  EXPECT_EQ(run.transcript, "");
  EXPECT_EQ(run.status, 255);
}

TEST_F(WebCliAuthTest, PasswordStaysOutOfTracesAndLogs) {
  temp_dir work;
  program_result r =
      web_cli({"-vph", url("/private/s.txt"), "-auth", auth(lighttpd_server::kBasicRealm), "-l"},
              work.path());
  EXPECT_EQ(r.status, 0);
  // base64 itself encodes what a Basic header would carry.
  program_result encoded = run_program({"/bin/sh", "-c",
                                        std::string("printf %s '") + lighttpd_server::kUser + ":" +
                                            lighttpd_server::kPassword + "' | base64 -w0"});
  ASSERT_EQ(encoded.status, 0);
  ASSERT_FALSE(encoded.out.empty());
  EXPECT_NE(r.err.find("web-cli: > Authorization: (hidden)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("web-cli: answering with the credentials given for the realm\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find(encoded.out), std::string::npos);
  EXPECT_EQ(r.err.find(lighttpd_server::kPassword), std::string::npos);
  std::string log = read_file(work.path() + "/web-cli.log");
  EXPECT_NE(log.find(" GET " + url("/private/s.txt") + " 200\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(lighttpd_server::kPassword), std::string::npos);
}

TEST(WebCliCommandLineTest, PasswordIsHiddenFromProcessListings) {
  mini_server server;
  std::string err;
  ASSERT_TRUE(server.start(
      [&server](const mini_request&) {
        server.pause(30000);  // until the test has looked
        return http_answer("200 OK", "", "");
      },
      &err))
      << err;
  std::vector<std::string> args = {kProg, "-auth", "ada:topsecret@realm", "-q", server.url("/")};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 30000 && server.requests().empty(); ++i) usleep(10000);
  std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  server.stop();
  int status;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(server.requests().empty());
  if (cmdline.compare(0, args[0].size() + 1, args[0] + '\0') != 0)
    GTEST_SKIP() << "the process listing shows an emulator's command line (qemu-user), which "
                    "the program cannot rewrite: "
                 << cmdline.substr(0, cmdline.find('\0'));
  EXPECT_EQ(cmdline.find("topsecret"), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("ada:*********@realm", 19)), std::string::npos) << cmdline;
}

}  // namespace
