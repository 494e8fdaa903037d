// html-gateway run as the web server runs it (a CGI environment, the body on
// standard input), without a web server: against a stand-in engine that
// records the exact request, and against a real engine whose screen program
// echoes what it was given.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

namespace {

using Env = std::vector<std::string>;

struct cgi_result {
  int status = -1;
  std::string out;
  std::string err;
};

// A fresh temporary directory, removed with the object.
class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/kdl-gateway-XXXXXX";
    path_ = mkdtemp(pattern);
    chmod(path_.c_str(), 0755);
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Starts html-gateway with exactly `env` (plus KDL_INSTALLER_SOCKET), the
// arguments `args`, standard input from `stdin_fd` (or the file io/in when it
// is -1), standard output and error to io/out and io/err. Returns its pid, or
// -1 after a reported failure.
pid_t spawn_gateway(const temp_dir& io, const std::string& socket, const Env& env,
                    const std::vector<std::string>& args, int stdin_fd) {
  std::vector<std::string> argv = {"html-gateway"};
  argv.insert(argv.end(), args.begin(), args.end());
  Env envp = env;
  envp.push_back("KDL_INSTALLER_SOCKET=" + socket);
  std::vector<char*> argv_ptrs, env_ptrs;
  for (auto& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (auto& e : envp) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd < 0) {
    posix_spawn_file_actions_addopen(&actions, 0, (io.path() + "/in").c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, (io.path() + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io.path() + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, GATEWAY_BIN, &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << strerror(rc);
    return -1;
  }
  return pid;
}

// Waits (at most kPatienceSeconds, then kills it) for the gateway `pid` to end.
cgi_result wait_gateway(const temp_dir& io, pid_t pid) {
  cgi_result result;
  if (pid < 0) return result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "html-gateway did not end";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(io.path() + "/out");
  result.err = read_file(io.path() + "/err");
  return result;
}

// Runs html-gateway with `input` on standard input (a file, so that it ends).
cgi_result run_gateway(const std::string& socket, const Env& env, const std::string& input = "",
                       const std::vector<std::string>& args = {}) {
  temp_dir io;
  std::ofstream(io.path() + "/in", std::ios::binary) << input;
  return wait_gateway(io, spawn_gateway(io, socket, env, args, -1));
}

// Runs html-gateway with `pieces` written one by one into a pipe on its
// standard input, each only once the gateway has read all of the one before,
// so that its reads end where the pieces end.
cgi_result run_gateway_in_pieces(const std::string& socket, const Env& env,
                                 const std::vector<std::string>& pieces) {
  temp_dir io;
  unique_pipe input;
  if (!input.open(O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  pid_t pid = spawn_gateway(io, socket, env, {}, input.read_end.get());
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    EXPECT_EQ(write(input.write_end.get(), piece.data(), piece.size()),
              static_cast<ssize_t>(piece.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
    int unread = 1;
    while (ioctl(input.read_end.get(), FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(unread, 0) << "the gateway did not read the piece";
  }
  input.write_end.reset();
  input.read_end.reset();
  return wait_gateway(io, pid);
}

// The request as the engine receives it from a gateway started by this
// process.
std::string framed(const std::string& block) {
  return "<PPID>" + std::to_string(getpid()) + "</PPID>\n<client>\n" + block + "</client>\n";
}

const char kReloadAdvice[] =
    "Unable to connect to the installer engine via the socket.\n"
    "This may indicate the installation process has completed, or a system error.\n"
    "Before reporting this to Keldara Technical Support try to reload the web page.\n"
    "On most browsers click the reload button, on Windows you may have to press F5.\n";

// Checks a failure response of the gateway: the plain-text CGI header with
// an "Expires:" date in the date command's form, then `body`.
void expect_error_page(const cgi_result& r, const std::string& body) {
  EXPECT_EQ(r.status, 255);
  static const std::regex page(
      "Content-type: text/plain\nExpires: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n\n([^]*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, page)) << r.out;
  EXPECT_EQ(m[1].str(), body);
}

// ---------------------------------------------------------------------------
// Exactly what is sent, seen by a stand-in engine.

TEST(GatewayRequest, SentAsThePageRequestOfTheProtocol) {
  const Env all_five = {"HTTP_USER_AGENT=Mozilla/5.0 (X11)", "HTTP_ACCEPT_LANGUAGE=en-GB,en",
                        "REMOTE_ADDR=127.0.0.1", "SERVER_SOFTWARE=lighttpd/1.4",
                        "QUERY_STRING=step=2&x=%3C"};
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    std::string input;
    std::string block;
  };
  const std::vector<Case> cases = {
      {"GET without arguments",
       {"REQUEST_METHOD=GET"},
       {},
       "",
       "<html_access REQUEST=\"GET\">\n<env>\n</env>\n</html_access>\n"},
      {"GET with arguments and QUERY_STRING",
       {"REQUEST_METHOD=GET", "QUERY_STRING=a+b"},
       {"a", "b c", ""},
       "",
       "<html_access REQUEST=\"GET\">\n<args>\na\nb c\n\n</args>\n<env>\nQUERY_STRING=a+b\n"
       "</env>\n</html_access>\n"},
      {"the five forwarded variables in their order, nothing else",
       [&] {
         Env e = {"REQUEST_METHOD=GET", "REMOTE_PORT=4711", "HTTP_HOST=127.0.0.1"};
         e.insert(e.end(), all_five.rbegin(), all_five.rend());
         return e;
       }(),
       {},
       "",
       "<html_access REQUEST=\"GET\">\n<env>\nHTTP_USER_AGENT=Mozilla/5.0 (X11)\n"
       "HTTP_ACCEPT_LANGUAGE=en-GB,en\nREMOTE_ADDR=127.0.0.1\nSERVER_SOFTWARE=lighttpd/1.4\n"
       "QUERY_STRING=step=2&x=%3C\n</env>\n</html_access>\n"},
      {"POST with CONTENT_LENGTH 5 and more input",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5"},
       {},
       "abcdefgh",
       "<html_access REQUEST=\"POST\">\n<env>\n</env>\n<post>abcde</post>\n</html_access>\n"},
      {"a method that begins with POST",
       {"REQUEST_METHOD=POSTED", "CONTENT_LENGTH=3"},
       {},
       "xyz",
       "<html_access REQUEST=\"POSTED\">\n<env>\n</env>\n<post>xyz</post>\n</html_access>\n"},
      {"a method that does not begin with POST reads no body",
       {"REQUEST_METHOD=PUT", "CONTENT_LENGTH=3"},
       {},
       "xyz",
       "<html_access REQUEST=\"PUT\">\n<env>\n</env>\n</html_access>\n"},
      {"CONTENT_LENGTH that is not a number",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=many"},
       {},
       "xyz",
       "<html_access REQUEST=\"POST\">\n<env>\n</env>\n<post></post>\n</html_access>\n"},
      {"negative CONTENT_LENGTH",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=-4"},
       {},
       "xyz",
       "<html_access REQUEST=\"POST\">\n<env>\n</env>\n<post></post>\n</html_access>\n"},
      // A NUL byte dropped the rest of the piece of body it was read in.
      {"a NUL byte goes out as %00",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5"},
       {},
       std::string("ab\0cd", 5),
       "<html_access REQUEST=\"POST\">\n<env>\n</env>\n<post>ab%00cd</post>\n</html_access>\n"},
      {"\"<\" in the body goes out as %3C",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=24"},
       {},
       "a=<b>&c=</post></client>",
       "<html_access REQUEST=\"POST\">\n<env>\n</env>\n"
       "<post>a=%3Cb>&c=%3C/post>%3C/client></post>\n</html_access>\n"},
      {"line breaks in the method, an argument and a value become spaces",
       {"REQUEST_METHOD=GET\r\nX", "HTTP_USER_AGENT=a\nb\rc"},
       {"one\ntwo\r\n"},
       "",
       "<html_access REQUEST=\"GET  X\">\n<args>\none two  \n</args>\n<env>\n"
       "HTTP_USER_AGENT=a b c\n</env>\n</html_access>\n"},
      {"arguments that would be read as tags are dropped",
       {"REQUEST_METHOD=GET"},
       {"</args>", "<CLIENT>", "</Client>", "<ppid>", "</args> ", "<daemon>"},
       "",
       "<html_access REQUEST=\"GET\">\n<args>\n</args> \n<daemon>\n</args>\n<env>\n</env>\n"
       "</html_access>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_engine engine({{0, "reply"}});
    cgi_result r = run_gateway(engine.socket_path(), c.env, c.input, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "reply\n");
    std::vector<std::string> got = engine.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], framed(c.block));
  }
}

// However the web server hands the body over, no byte is lost: the body
// split in two at every position, the gateway reading each part on its own.
TEST(GatewayRequest, BodySplitAtEveryPositionArrivesWhole) {
  const std::string body("a=1\0\0&b=<x>&c=\xc3\xb6\0", 17);
  const std::string expected_post = "a=1%00%00&b=%3Cx>&c=\xc3\xb6%00";
  for (size_t at = 0; at <= body.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    fake_engine engine({{0, "reply"}});
    cgi_result r =
        run_gateway_in_pieces(engine.socket_path(), {"REQUEST_METHOD=POST", "CONTENT_LENGTH=17"},
                              {body.substr(0, at), body.substr(at)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "reply\n");
    std::vector<std::string> got = engine.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], framed("<html_access REQUEST=\"POST\">\n<env>\n</env>\n<post>" +
                             expected_post + "</post>\n</html_access>\n"));
  }
}

TEST(GatewayRequest, DroppedArgumentIsNamedOnStandardError) {
  fake_engine engine({{0, ""}});
  cgi_result r = run_gateway(engine.socket_path(), {"REQUEST_METHOD=GET"}, "", {"</args>"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "html-gateway: dropped \"</args>\": it would be read as a protocol tag\n");
}

// The body cannot be read twice: the restarted exchange sends the one read
// the first time.
TEST(GatewayRequest, RestartedExchangeSendsTheSameBodyAgain) {
  // Far more than a Unix socket buffers, so the engine's close meets the
  // gateway while it is still writing.
  std::string body(8 << 20, 'b');
  fake_engine engine({{64, ""}, {0, "page"}});
  cgi_result r =
      run_gateway(engine.socket_path(),
                  {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())}, body);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "page\n");
  EXPECT_EQ(r.err, "Install Engine has unexpectedly shutdown the socket.  Retrying...\n\n");
  std::vector<std::string> got = engine.requests();
  ASSERT_EQ(got.size(), 2u);
  std::string whole = framed("<html_access REQUEST=\"POST\">\n<env>\n</env>\n<post>" + body +
                             "</post>\n</html_access>\n");
  EXPECT_EQ(got[0], whole.substr(0, 64));
  EXPECT_TRUE(got[1] == whole) << "second request differs, size " << got[1].size();
}

TEST(GatewayFailure, CgiChecksAndShortInputSendNothing) {
  struct Case {
    const char* name;
    Env env;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing REQUEST_METHOD",
       {"CONTENT_LENGTH=3"},
       "abc",
       "No REQUEST_METHOD specified -- invalid CGI request"},
      {"POST without CONTENT_LENGTH",
       {"REQUEST_METHOD=POST"},
       "abc",
       "POST Request with no CONTENT!"},
      {"a method beginning with POST without CONTENT_LENGTH",
       {"REQUEST_METHOD=POSTX"},
       "abc",
       "POST Request with no CONTENT!"},
      {"input that ends before CONTENT_LENGTH bytes",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=100"},
       "abcde",
       "POST Request with incomplete CONTENT!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_engine engine({{0, "reply"}});
    cgi_result r = run_gateway(engine.socket_path(), c.env, c.input);
    // With code and error 0 the browser sees no "Error Code" line.
    expect_error_page(r, c.message + "\n\n");
    EXPECT_EQ(r.err, c.message + "\nError Code - 0 (0 - Success)\n\n");
    EXPECT_TRUE(engine.requests().empty());
  }
}

TEST(GatewayFailure, NoEngineGivesTheReloadAdvice) {
  temp_dir dir;
  cgi_result r = run_gateway(dir.path() + "/no-such-socket", {"REQUEST_METHOD=GET"});
  expect_error_page(
      r, std::string(kReloadAdvice) + "\n\nError Code - -3 (2 - No such file or directory)\n");
  EXPECT_EQ(r.err,
            std::string(kReloadAdvice) + "\nError Code - -3 (2 - No such file or directory)\n\n");
}

// ---------------------------------------------------------------------------
// Against a real engine: the screen program shows what reached it.

// Shows its method, arguments, the forwarded variables and the body, then a
// form with one field x, so that posts of x belong to the page.
const char kEchoScreen[] =
    "#!/bin/sh\n"
    "body=\n"
    "[ \"$REQUEST_METHOD\" = POST ] && body=$(head -c \"$CONTENT_LENGTH\")\n"
    "printf 'Content-type: text/plain\\n\\nmethod=%s\\n' \"$REQUEST_METHOD\"\n"
    "for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
    "for v in HTTP_USER_AGENT HTTP_ACCEPT_LANGUAGE REMOTE_ADDR SERVER_SOFTWARE QUERY_STRING; do\n"
    "  eval \"[ -n \\\"\\${$v+set}\\\" ] && printf '%s=[%s]\\n' $v \\\"\\$$v\\\"\"\n"
    "done\n"
    "printf 'body=[%s]\\n' \"$body\"\n"
    "printf '<form name=\"f\" method=\"post\" ><input type=\"text\" name=\"x\" "
    "value=\"\"></form>\\n'\n";

// The echo screen's page for `shown` (its text lines) and the value of x.
std::string echo_page(const std::string& shown, const std::string& x = "") {
  return "Content-type: text/plain\n\n" + shown +
         "<form name=\"f\" method=\"post\"><input name=\"x\" type=\"text\" value=\"" + x +
         "\" /></form>\n\n";
}

class GatewayEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/work");
    std::string screen = dir_.path() + "/echo.cgi";
    std::ofstream(screen) << kEchoScreen;
    chmod(screen.c_str(), 0755);
    engine_ = std::make_unique<engine_process>(std::vector<std::string>{}, dir_.path() + "/work");
    engine_->exchange(
        canonical_request("<screen>\n<addend>\n" + screen + "\n</addend>\n</screen>\n"));
  }

  cgi_result gateway(const Env& env, const std::string& input = "",
                     const std::vector<std::string>& args = {}) {
    return run_gateway(engine_->socket_path(), env, input, args);
  }
  std::string variable(const std::string& name) {
    return engine_->exchange(
        canonical_request("<variable>\n<get>\n" + name + "\n</get>\n</variable>\n"));
  }
  std::string daemon_status(int id) {
    return engine_->exchange(canonical_request("<daemon>\n<status>\n" + std::to_string(id) +
                                               "\n</status>\n</daemon>\n"));
  }

  temp_dir dir_;
  std::unique_ptr<engine_process> engine_;
};

TEST_F(GatewayEngine, GetWithoutAndWithArguments) {
  cgi_result r = gateway({"REQUEST_METHOD=GET"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo_page("method=GET\nbody=[]\n"));
  r = gateway({"REQUEST_METHOD=GET", "QUERY_STRING=lang=de", "REMOTE_ADDR=127.0.0.1"}, "",
              {"first", "second arg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo_page("method=GET\narg=[first]\narg=[second arg]\nREMOTE_ADDR=[127.0.0.1]\n"
                             "QUERY_STRING=[lang=de]\nbody=[]\n"));
}

TEST_F(GatewayEngine, PostTakesExactlyContentLengthBytes) {
  gateway({"REQUEST_METHOD=GET"});
  cgi_result r = gateway({"REQUEST_METHOD=POST", "CONTENT_LENGTH=5"}, "x=abcdefgh");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo_page("method=POST\nbody=[x=abc]\n", "abc"));
  EXPECT_EQ(variable("f:x"), "abc");
}

// The engine knows GET and POST only: the body still travels, and the
// screen is shown as for a GET.
TEST_F(GatewayEngine, MethodThatBeginsWithPost) {
  cgi_result r = gateway({"REQUEST_METHOD=POSTAL", "CONTENT_LENGTH=3"}, "x=1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo_page("method=GET\nbody=[]\n"));
}

// The socket file stays behind a stopped engine: the gateway tries for
// about 2.5 s, then tells the browser to reload.
TEST_F(GatewayEngine, EngineGoneGivesTheReloadAdvice) {
  ASSERT_EQ(engine_->quit(), 0);
  cgi_result r = gateway({"REQUEST_METHOD=GET"});
  expect_error_page(
      r, std::string(kReloadAdvice) + "\n\nError Code - -13 (111 - Connection refused)\n");
}

// A page request to an engine that accepted it and never answered (here:
// stopped) held the gateway, and the web server's CGI slot, for ever.
TEST_F(GatewayEngine, StoppedEngineEndsTheWaitWithTheErrorPage) {
  const std::string message =
      "The installer engine did not answer within 2 seconds (KDL_CLIENT_TIMEOUT).";
  ASSERT_EQ(kill(engine_->pid(), SIGSTOP), 0);
  cgi_result r = gateway({"REQUEST_METHOD=GET", "KDL_CLIENT_TIMEOUT=2"});
  kill(engine_->pid(), SIGKILL);
  engine_->wait_exit(60);
  expect_error_page(r, message + "\n\n");
  EXPECT_EQ(r.err, message + "\n");
}

// Records its process id in the file named by its first argument's
// directory, then sleeps in place of printing a page: a page flow the
// engine is in the middle of.
const char kStuckScreen[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo $$ > \"$dir/screen.pid.new\" && mv \"$dir/screen.pid.new\" \"$dir/screen.pid\"\n"
    "exec sleep 600\n";

// An engine that died during a page flow closed the page worker's copy of
// the connection like the end of an empty page: the gateway printed nothing
// and exited 0, and the web server had no page and no error to show.
TEST(GatewayEngineEnded, DuringThePageFlowGivesTheErrorPage) {
  const std::string message =
      "The installer engine ended before answering; the request may not have been carried out.";
  temp_dir dir;
  const std::string screen = dir.path() + "/stuck.cgi";
  std::ofstream(screen) << kStuckScreen;
  chmod(screen.c_str(), 0755);
  engine_process engine({}, dir.path());
  engine.exchange(canonical_request("<screen>\n<addend>\n" + screen + "\n</addend>\n</screen>\n"));

  temp_dir io;
  std::ofstream(io.path() + "/in") << "";
  pid_t gateway = spawn_gateway(io, engine.socket_path(), {"REQUEST_METHOD=GET"}, {}, -1);
  const std::string pid_file = dir.path() + "/screen.pid";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t screen_pid = atoi(read_file(pid_file).c_str());
  EXPECT_GT(screen_pid, 0) << "the screen program did not start";
  // Left a zombie until wait_exit, as an engine is whose parent has not
  // yet waited for it.
  kill(engine.pid(), SIGKILL);
  cgi_result r = wait_gateway(io, gateway);
  if (screen_pid > 0) kill(screen_pid, SIGKILL);
  engine.wait_exit(60);
  expect_error_page(r, message + "\n\n");
  EXPECT_EQ(r.err, message + "\n");
}

// Requests that would start a program in the engine if the gateway sent
// outside input as it came. Each writes `marker` when it gets through.
struct Injection {
  const char* name;
  Env env;
  std::vector<std::string> args;
  std::string input;
  std::string page;  // what the echo screen then shows, before its form
};

std::string daemon_start(const std::string& marker) {
  return "</html_access>\n<daemon>\n<start>\n/bin/touch\n" + marker +
         "\n</start>\n</daemon>\n<html_access REQUEST=\"GET\">\n";
}

std::vector<Injection> injections(const std::string& marker) {
  const std::string start = daemon_start(marker);
  auto spaced = [](std::string s) {
    for (char& c : s) {
      if (c == '\n') c = ' ';
    }
    return s;
  };
  const std::string body = "x=1</post>\n" + start + "<post>";
  std::string escaped_body;
  for (char c : body) escaped_body += c == '<' ? std::string("%3C") : std::string(1, c);
  std::vector<std::string> tag_args = {"</args>"};
  std::vector<std::string> client_args = {"<client>"};
  std::string shown_args;
  std::istringstream lines(start);
  for (std::string line; std::getline(lines, line);) {
    tag_args.push_back(line);
    client_args.push_back(line);
    shown_args += "arg=[" + line + "]\n";
  }
  return {
      {"a POST body that closes the body",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())},
       {},
       body,
       "method=POST\nbody=[" + escaped_body + "]\n"},
      {"an argument holding line feeds",
       {"REQUEST_METHOD=GET"},
       {"a\n</args>\n" + start + "<args>"},
       "",
       "method=GET\narg=[" + spaced("a\n</args>\n" + start + "<args>") + "]\nbody=[]\n"},
      {"an argument that closes the arguments",
       {"REQUEST_METHOD=GET"},
       tag_args,
       "",
       "method=GET\n" + shown_args + "body=[]\n"},
      {"an argument that opens a new client block",
       {"REQUEST_METHOD=GET"},
       client_args,
       "",
       "method=GET\n" + shown_args + "body=[]\n"},
      {"a forwarded variable holding line feeds",
       {"REQUEST_METHOD=GET", "HTTP_USER_AGENT=x\n</env>\n" + start + "<env>"},
       {},
       "",
       "method=GET\nHTTP_USER_AGENT=[" + spaced("x\n</env>\n" + start + "<env>") + "]\nbody=[]\n"},
      {"a method holding line feeds",
       {"REQUEST_METHOD=GET\">\n" + start.substr(0, start.size() - 2)},
       {},
       "",
       "method=GET\nbody=[]\n"},
  };
}

// `text` as the engine writes a form value into a page.
std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The request a gateway would send that forwarded everything unchanged.
std::string unsafe_request(const Injection& c) {
  std::string method, agent;
  for (const auto& e : c.env) {
    if (e.rfind("REQUEST_METHOD=", 0) == 0) method = e.substr(15);
    if (e.rfind("HTTP_USER_AGENT=", 0) == 0) agent = e.substr(16);
  }
  std::string block = "<html_access REQUEST=\"" + method + "\">\n";
  if (!c.args.empty()) {
    block += "<args>\n";
    for (const auto& a : c.args) block += a + "\n";
    block += "</args>\n";
  }
  block += "<env>\n";
  if (!agent.empty()) block += "HTTP_USER_AGENT=" + agent + "\n";
  block += "</env>\n";
  if (method.rfind("POST", 0) == 0) block += "<post>" + c.input + "</post>\n";
  return canonical_request(block + "</html_access>\n");
}

// The payloads are real: sent unchanged, each one starts the program.
TEST_F(GatewayEngine, InjectionPayloadsStartAProgramWhenSentUnchanged) {
  int id = 0;
  for (const auto& c : injections(dir_.path() + "/marker")) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() + "/marker");
    engine_->exchange(unsafe_request(c));
    ++id;
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.path() + "/marker"); }))
        << "no marker within " << kPatienceSeconds << " s";
    EXPECT_NE(daemon_status(id).find("App: /bin/touch"), std::string::npos);
  }
}

TEST_F(GatewayEngine, InjectionThroughTheGatewayStartsNothing) {
  const std::string marker = dir_.path() + "/marker";
  gateway({"REQUEST_METHOD=GET"});
  std::string x;  // the stored value of the form's field, shown in every page
  for (const auto& c : injections(marker)) {
    SCOPED_TRACE(c.name);
    cgi_result r = gateway(c.env, c.input, c.args);
    EXPECT_EQ(r.status, 0);
    if (!c.input.empty()) {
      // A "<" in the body went out as %3C; the form value decodes back to it.
      x = c.input.substr(2);
      EXPECT_EQ(variable("f:x"), x);
    }
    EXPECT_EQ(r.out, echo_page(c.page, html_escaped(x)));
  }
  // The engine's reaper and the program would have had time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(daemon_status(1), "Err: 3 (No such process)\n");
}

}  // namespace
