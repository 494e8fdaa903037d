// The clients' side of the exchange, judged against a stand-in engine that
// records the bytes it receives: the exact request of every command line,
// the printing of replies, usage errors and refused arguments (nothing
// sent), the connect failures and the restart when the engine drops the
// connection in the middle of a request.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_runner.h"
#include "engine_harness.h"
#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

struct program {
  const char* name;
  const char* path;
};
constexpr program kVar = {"var-client", VAR_CLIENT_BIN};
constexpr program kScreen = {"screen-client", SCREEN_CLIENT_BIN};
constexpr program kDaemon = {"daemon-client", DAEMON_CLIENT_BIN};
constexpr program kAutomate = {"automate-client", AUTOMATE_CLIENT_BIN};
constexpr program kGateway = {"html-gateway", GATEWAY_BIN};

client_result run(const program& prog, const std::vector<std::string>& args,
                  const std::string& socket_path, bool stdout_closed = false) {
  std::vector<std::string> argv = {prog.name};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_client(prog.path, argv, socket_path, kPatienceSeconds, stdout_closed);
}

std::string describe(const program& prog, const std::vector<std::string>& args) {
  std::string text = prog.name;
  for (const auto& arg : args) text += " [" + arg + "]";
  return text;
}

// The request exactly as the clients frame it; the client's parent is this
// test process.
std::string framed(const std::string& block) { return canonical_request(block, getpid()); }

TEST(ClientRequests, EveryCommandLineSendsItsBlock) {
  struct Case {
    program prog;
    std::vector<std::string> args;
    std::string block;
  };
  const std::string v = "<variable>\n", ve = "</variable>\n";
  const std::string s = "<screen>\n", se = "</screen>\n";
  const std::string d = "<daemon>\n", de = "</daemon>\n";
  const Case cases[] = {
      {kVar, {"--debug", "x"}, v + "<debug/>\n" + ve},
      {kVar, {"--Debug"}, v + "<debug/>\n" + ve},
      {kVar, {"--find", "key", "ignored"}, v + "<find>\nkey\n</find>\n" + ve},
      {kVar, {"--find", ""}, v + "<find>\n\n</find>\n" + ve},
      {kVar,
       {"--delete", "k1", "k2"},
       v + "<delete>\nk1\n</delete>\n<delete>\nk2\n</delete>\n" + ve},
      {kVar, {"--load", "/tmp/vars", "ignored"}, v + "<load>\n/tmp/vars\n</load>\n" + ve},
      // A relative file is sent as the client's folder sees it.
      {kVar,
       {"--SAVE", "vars file"},
       v + "<save>\n" + std::filesystem::current_path().string() + "/vars file\n</save>\n" + ve},
      {kVar, {"A", "1", "B"}, v + "<put>\nA=\"1\"\n</put>\n" + ve},
      {kVar, {"A", "1", "B", ""}, v + "<put>\nA=\"1\"\n</put>\n<put>\nB=\"\"\n</put>\n" + ve},
      {kVar, {"name", "with space"}, v + "<put>\nname=\"with space\"\n</put>\n" + ve},
      {kVar, {"A"}, v + "<get>\nA\n</get>\n" + ve},
      {kVar, {"--", "--unknown"}, v + "<get>\n--unknown\n</get>\n" + ve},
      {kVar, {"--", "--a", "1", "-b"}, v + "<put>\n--a=\"1\"\n</put>\n" + ve},
      {kScreen, {"-a", "s1", "s2"}, s + "<addend>\ns1\ns2\n</addend>\n" + se},
      {kScreen, {"-add", "s1"}, s + "<addend>\ns1\n</addend>\n" + se},
      {kScreen, {"-i", "s1"}, s + "<insertnext>\ns1\n</insertnext>\n" + se},
      {kScreen,
       {"-i", "s1", "s2", "s3"},
       s + "<insertnext>\ns1\n</insertnext>\n<addafter>\ns2\ns3\n</addafter>\n" + se},
      {kScreen, {"-f", "end.cgi", "ignored"}, s + "<setfinish>\nend.cgi\n</setfinish>\n" + se},
      {kScreen,
       {"-n", "id", "ignored"},
       s + "<set_curr_screen_id>\nid\n</set_curr_screen_id>\n" + se},
      {kScreen, {"-l", "ignored"}, s + "<status/>\n" + se},
      {kScreen, {"-r"}, s + "<removetoEnd/>\n" + se},
      {kScreen, {"-d", "ignored"}, s + se},
      {kDaemon, {"--start", "/bin/sleep", "60"}, d + "<start>\n/bin/sleep\n60\n</start>\n" + de},
      {kDaemon, {"--START"}, d + "<start>\n</start>\n" + de},
      {kDaemon, {"--status", "1", "2"}, d + "<status>\n1\n2\n</status>\n" + de},
      {kDaemon, {"--kill", "3"}, d + "<kill>\n3\n</kill>\n" + de},
      {kDaemon, {"--Kill"}, d + "<kill>\n</kill>\n" + de},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.prog, c.args));
    fake_engine engine({{0, ""}});
    client_result r = run(c.prog, c.args, engine.socket_path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(engine.requests(), std::vector<std::string>{framed(c.block)});
  }
}

TEST(ClientReplies, PrintedWithOneAddedNewline) {
  struct Case {
    std::string reply;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "abc\n"},
      {"", ""},  // the engine closed without a reply: nothing, not even a newline
      {"two\nlines\n", "two\nlines\n\n"},
      {std::string(5000, 'x'), std::string(5000, 'x') + "\n"},  // more than one read
      {std::string("ab\0cd", 5), "ab\n"},                       // text ends at a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 20));
    fake_engine engine({{0, c.reply}});
    client_result r = run(kVar, {"A"}, engine.socket_path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

std::string var_usage(const std::string& p) {
  return p + ": --save filename\n" + p + ": --load filename\n" +
         "Save/Load the engine with variable from \"filename\".\n\n" + p +
         ": --find key   (an empty key \"\" lists every name)\n\n" + p +
         ": --delete key1 <key2> ... \n\n" + p + ": variable [value] <variable [value] ...>\n" +
         "If value exists, variable will be set to that value.\n" + p +
         ": -- variable [value] <variable [value] ...>\n" +
         "Names after \"--\" may begin with \"--\"; elsewhere such a name is refused.\n" +
         "A relative filename is taken from the current folder.\n\n";
}

std::string screen_usage(const std::string& p) {
  return p + ": option screen1 [screen2] [...] [screenN]\n" +
         "option:\n"
         "-a   Add screen(s) to the end of the existing set of screens\n"
         "-i   Insert screen(s) after the current screen\n"
         "-f   Set final screen (only one screen is used)\n"
         "-l   Get screen information\n"
         "-r   Remove all future screens\n"
         "-n   Set the screen name (id)\n"
         "\n";
}

std::string daemon_usage(const std::string& p) {
  return p + " [options]\n" +
         "options:\n"
         "  --start <path>\n"
         "  --status <id>\n"
         "  --kill <id>\n"
         "\n";
}

// A usage error prints the usage on standard error, where a script that
// captures the output does not take it for an answer.
TEST(ClientUsage, PrintsUsageExitsWith255AndSendsNothing) {
  struct Case {
    program prog;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {kVar, {}},           {kVar, {"--find"}},      {kVar, {"--DELETE"}},
      {kVar, {"--load"}},   {kVar, {"--save"}},      {kScreen, {}},
      {kScreen, {"-x"}},    {kScreen, {"a.cgi"}},    {kScreen, {"-a"}},
      {kScreen, {"-i"}},    {kScreen, {"-f"}},       {kScreen, {"-n"}},
      {kScreen, {"-d"}},    {kScreen, {"-A", "s1"}}, {kScreen, {"-"}},
      {kScreen, {""}},      {kDaemon, {}},           {kDaemon, {"--stop", "1"}},
      {kDaemon, {"start"}}, {kDaemon, {"-s"}},       {kVar, {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.prog, c.args));
    fake_engine engine({{0, "unexpected"}});
    client_result r = run(c.prog, c.args, engine.socket_path());
    std::string expected = c.prog.path == kVar.path      ? var_usage(c.prog.name)
                           : c.prog.path == kScreen.path ? screen_usage(c.prog.name)
                                                         : daemon_usage(c.prog.name);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(engine.requests().empty());
  }
}

// Usage texts name the program as it was started.
TEST(ClientUsage, NamesTheProgramAsStarted) {
  fake_engine engine({{0, ""}});
  client_result r = run_client(VAR_CLIENT_BIN, {"/opt/kdl/var"}, engine.socket_path());
  EXPECT_EQ(r.err, var_usage("/opt/kdl/var"));
  EXPECT_EQ(r.status, 255);
}

// Every argument travels as one protocol line; one that would be read as two
// items, as nothing, or as the tag ending its block used to change the
// request silently.
TEST(ClientRefusesArgument, ThatWouldNotArriveAsOneLine) {
  struct Case {
    program prog;
    std::vector<std::string> args;
    std::string err;  // after "<name>: argument "
  };
  const std::string feed = " holds a line feed; nothing was sent to the engine\n";
  const std::string tag = " would be read as a protocol tag; nothing was sent to the engine\n";
  const std::string empty = " is empty; nothing was sent to the engine\n";
  const Case cases[] = {
      {kVar, {"a\nb"}, "\"a\\nb\"" + feed},
      {kVar, {"</get>"}, "\"</get>\"" + tag},
      {kVar, {"</GET>"}, "\"</GET>\"" + tag},
      {kVar, {"<client>"}, "\"<client>\"" + tag},
      {kVar, {"--find", "</find>"}, "\"</find>\"" + tag},
      {kVar, {"--delete", "ok", "</delete>"}, "\"</delete>\"" + tag},
      {kVar, {"--save", "</save>"}, "\"</save>\"" + tag},
      {kVar, {"--load", "x\ny"}, "\"x\\ny\"" + feed},
      {kVar, {"name", "two\nlines"}, "\"two\\nlines\"" + feed},
      {kVar, {"ok", "1", "a=b", "v"}, "\"a=b\" holds \"=\"; nothing was sent to the engine\n"},
      {kVar, {"A", "1", "", "2"}, "\"\"" + empty},
      {kVar, {"na\nme", "v"}, "\"na\\nme\"" + feed},
      {kScreen, {"-a", "ok", "</addend>"}, "\"</addend>\"" + tag},
      {kScreen, {"-a", "<PPID>"}, "\"<PPID>\"" + tag},
      {kScreen, {"-a", ""}, "\"\"" + empty},
      {kScreen, {"-i", "s1", "</addafter>"}, "\"</addafter>\"" + tag},
      {kScreen, {"-i", "</insertnext>"}, "\"</insertnext>\"" + tag},
      {kScreen, {"-f", "</setfinish>"}, "\"</setfinish>\"" + tag},
      {kScreen, {"-n", "</SET_CURR_SCREEN_ID>"}, "\"</SET_CURR_SCREEN_ID>\"" + tag},
      {kDaemon, {"--start", "/bin/echo", "", "x"}, "\"\"" + empty},
      {kDaemon, {"--start", "</client>"}, "\"</client>\"" + tag},
      {kDaemon, {"--status", "</status>"}, "\"</status>\"" + tag},
      {kDaemon, {"--kill", "1\n2"}, "\"1\\n2\"" + feed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.prog, c.args));
    fake_engine engine({{0, "unexpected"}});
    client_result r = run(c.prog, c.args, engine.socket_path());
    EXPECT_EQ(r.err, std::string(c.prog.name) + ": argument " + c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(engine.requests().empty());
  }
}

// Arguments that merely resemble tags travel unchanged.
TEST(ClientRefusesArgument, NotWhenTheEngineReadsItAsAnItem) {
  fake_engine engine({{0, ""}});
  client_result r = run(kVar, {"</put>", "<client>", "</get> ", "</find>"}, engine.socket_path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(engine.requests(),
            std::vector<std::string>{framed(
                "<variable>\n<put>\n</put>=\"<client>\"\n</put>\n<put>\n</get> =\"</find>\"\n"
                "</put>\n</variable>\n")});
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kdl-clients-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Checks the plain-text CGI error response of a failed connect and returns
// the date of its "Expires:" line.
// The command-line clients report on standard error only: the error page
// on standard output was captured by `x=$(var-client name)` as the value.
void check_connect_failure(const client_result& r, const std::string& socket_path,
                           const std::string& code_line) {
  const std::string msg = "Unable to connect to the installer engine via socket " + socket_path;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, msg + "\n" + code_line + "\n");
  EXPECT_EQ(r.status, 255);
}

// html-gateway, whose output goes to the browser, prints the error page
// there. Returns its Expires date.
std::string check_gateway_error_page(const client_result& r, const std::string& code_line) {
  const std::string msg = "Unable to connect to the installer engine via the socket.\n";
  static const std::regex kShape("Content-type: text/plain\nExpires: ([^\n]*)\n\n([\\s\\S]*)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.out, m, kShape)) << r.out;
  EXPECT_EQ(r.status, 255);
  if (m.size() != 3) return "";
  EXPECT_EQ(m[2].str().substr(0, msg.size()), msg) << m[2].str();
  EXPECT_NE(m[2].str().find(code_line), std::string::npos) << m[2].str();
  EXPECT_NE(r.err.find(code_line), std::string::npos) << r.err;
  return m[1].str();
}

// The date command is the oracle: it must read the date back, and the date
// must be the moment of the failure (give or take a slow machine).
void check_expires_is_now(const std::string& date) {
  static const std::regex kRfc(
      "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
  EXPECT_TRUE(std::regex_match(date, kRfc)) << date;
  client_result parsed = run_client("/bin/date", {"date", "-u", "-d", date, "+%s"}, "");
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  long seconds = std::stol(parsed.out);
  long now = static_cast<long>(time(nullptr));
  EXPECT_LE(seconds, now);
  EXPECT_GE(seconds, now - 600);
}

TEST(ClientConnectFailure, NoSocketFileFailsWithMinusThree) {
  TempDir dir;
  std::string socket_path = dir.path() + "/engine.sock";
  const std::vector<std::pair<program, std::vector<std::string>>> runs = {
      {kVar, {"A"}}, {kScreen, {"-l"}}, {kDaemon, {"--status", "1"}}};
  for (const auto& [prog, args] : runs) {
    SCOPED_TRACE(prog.name);
    client_result r = run(prog, args, socket_path);
    check_connect_failure(r, socket_path, "Error Code - -3 (2 - No such file or directory)\n");
  }
  setenv("REQUEST_METHOD", "GET", 1);
  client_result page = run_client(GATEWAY_BIN, {"html-gateway"}, socket_path);
  unsetenv("REQUEST_METHOD");
  check_expires_is_now(check_gateway_error_page(page, "Error Code - -3 (2 - "));
}

TEST(ClientConnectFailure, SocketWithNoEngineIsRetriedThenFailsWithMinusThirteen) {
  TempDir dir;
  std::string socket_path = dir.path() + "/engine.sock";
  // A bound socket that is closed again leaves its file behind, refusing.
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_GE(fd.get(), 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  fd.reset();
  ASSERT_TRUE(std::filesystem::is_socket(socket_path));
  client_result r = run(kVar, {"A"}, socket_path);
  check_connect_failure(r, socket_path, "Error Code - -13 (111 - Connection refused)\n");
}

TEST(ClientConnectFailure, EngineGoneAfterAnExchangeFails) {
  engine_process engine;
  std::string socket_path = engine.socket_path();
  EXPECT_EQ(run(kVar, {"A", "1"}, socket_path).status, 0);
  ASSERT_EQ(engine.quit(), 0);
  client_result r = run(kVar, {"A"}, socket_path);
  check_connect_failure(r, socket_path, "Error Code - -13 (111 - Connection refused)\n");
}

// A request far larger than a socket's buffer, so that the client is still
// writing when the stand-in engine drops the connection.
std::vector<std::string> huge_put(size_t* request_size) {
  std::vector<std::string> args;
  *request_size = 0;
  for (int i = 0; i < 12; ++i) {
    args.push_back("v" + std::to_string(i));
    args.push_back(std::string(120000, 'a' + i));
    *request_size += 120000;
  }
  return args;
}

size_t default_socket_buffer() {
  std::ifstream in("/proc/sys/net/core/wmem_default");
  size_t size = 0;
  in >> size;
  return size;
}

TEST(ClientRestart, EngineClosingMidRequestRestartsTheWholeExchange) {
  size_t size = 0;
  std::vector<std::string> args = huge_put(&size);
  if (default_socket_buffer() * 2 >= size) GTEST_SKIP() << "socket buffers too large";
  fake_engine engine({{64, ""}, {0, "done"}});
  client_result r = run(kVar, args, engine.socket_path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "Install Engine has unexpectedly shutdown the socket.  Retrying...\n\n");
  std::vector<std::string> got = engine.requests();
  ASSERT_EQ(got.size(), 2u);
  std::string block = "<variable>\n";
  for (size_t i = 0; i < args.size(); i += 2) {
    block += "<put>\n" + args[i] + "=\"" + args[i + 1] + "\"\n</put>\n";
  }
  block += "</variable>\n";
  EXPECT_EQ(got[0], framed(block).substr(0, 64));
  EXPECT_TRUE(got[1] == framed(block)) << "second request differs, size " << got[1].size();
}

// A SIGPIPE from standard output (its reader gone) was taken for the engine
// dropping the connection, so the whole exchange was sent again and again.
TEST(ClientRestart, ClosedStandardOutputDoesNotRepeatTheRequest) {
  fake_engine engine({{0, std::string(200000, 'r')}});
  client_result r = run(kDaemon, {"--start", "/bin/true"}, engine.socket_path(),
                        /*stdout_closed=*/true);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(engine.requests().size(), 1u);
}

// Sets an environment variable, which the clients started meanwhile
// inherit, for the life of the object. Not for use while another thread
// starts programs.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~scoped_env() { unsetenv(name_); }

 private:
  const char* name_;
};

// One request of every client, each of which must hear from the engine
// (html-gateway also needs REQUEST_METHOD).
struct exchange_case {
  program prog;
  std::vector<std::string> args;
};
const exchange_case kEveryClient[] = {
    {kVar, {"A", "1"}},         {kVar, {"A"}},           {kScreen, {"-a", "s.cgi"}},
    {kDaemon, {"--kill", "1"}}, {kAutomate, {"--stop"}}, {kGateway, {}},
};

// What a failed exchange prints: html-gateway the plain-text error page
// with `message` for the browser; the command-line clients nothing at all.
void expect_failure_output(const exchange_case& c, const client_result& r,
                           const std::string& message) {
  if (c.prog.path == kGateway.path) {
    static const std::regex kPage("Content-type: text/plain\nExpires: [^\n]+\n\n([\\s\\S]*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, kPage)) << r.out;
    EXPECT_EQ(m[1].str(), message + "\n\n");
  } else {
    EXPECT_EQ(r.out, "");
  }
}

// A put whose engine died after reading the request and before carrying it
// out ended like the empty reply of a put: the client exited 0 and the
// change was lost without a word.
TEST(ClientEngineEnded, BeforeAnsweringIsAFailure) {
  const std::string message =
      "The installer engine ended before answering; the request may not have been carried out.";
  scoped_env method("REQUEST_METHOD", "GET");
  for (const exchange_case& c : kEveryClient) {
    SCOPED_TRACE(describe(c.prog, c.args));
    mute_engine engine;
    client_result r;
    std::thread client([&] { r = run(c.prog, c.args, engine.socket_path()); });
    std::string request = engine.wait_for_request(60);
    // Left a zombie, which kill(pid, 0) would still find.
    engine.kill_unreaped();
    client.join();
    EXPECT_NE(request.find("</client>\n"), std::string::npos) << request;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, message + "\n");
    expect_failure_output(c, r, message);
  }
}

// An engine that took the request and never answered held every client for
// ever.
TEST(ClientTimeout, EngineThatNeverAnswersEndsTheWaitWithAFailure) {
  const std::string message =
      "The installer engine did not answer within 1 second (KDL_CLIENT_TIMEOUT).";
  scoped_env method("REQUEST_METHOD", "GET");
  scoped_env timeout("KDL_CLIENT_TIMEOUT", "1");
  for (const exchange_case& c : kEveryClient) {
    SCOPED_TRACE(describe(c.prog, c.args));
    mute_engine engine;
    client_result r = run(c.prog, c.args, engine.socket_path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, message + "\n");
    expect_failure_output(c, r, message);
    EXPECT_NE(engine.wait_for_request(60).find("</client>\n"), std::string::npos);
  }
}

// A bound the client cannot read is refused whole rather than taken for
// some other bound (or for none).
TEST(ClientTimeout, ValueThatIsNotWholeSecondsIsRefusedAndNothingSent) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},     {"1", true},    {"86400", true},  {"0", false},
      {"-5", false},  {"+5", false},  {" 5", false},    {"5 ", false},
      {"5s", false},  {"1.5", false}, {"86401", false}, {"99999999999999999999", false},
      {"ten", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.value + "]");
    fake_engine engine({{0, "answer"}});
    scoped_env timeout("KDL_CLIENT_TIMEOUT", c.value);
    client_result r = run(kVar, {"A"}, engine.socket_path());
    if (c.accepted) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "answer\n");
      EXPECT_EQ(engine.requests().size(), 1u);
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("KDL_CLIENT_TIMEOUT=\"") + c.value +
                           "\" is not a whole number of seconds from 1 to 86400; nothing was "
                           "sent to the engine.\n");
      EXPECT_TRUE(engine.requests().empty());
    }
  }
}

}  // namespace
