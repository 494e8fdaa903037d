// web-cli run for real against lighttpd and a small server of the test's
// own on 127.0.0.1: methods, output, messages and exit statuses.

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "web_test_support.h"

namespace {

const std::string kProg = PROG_BIN;
const std::string kPage = "hello from lighttpd\n";
const std::string kIndex = "<html><body>index</body></html>\n";
// Prints the method, the query and the body it was given.
const std::string kEchoCgi =
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "printf 'method=%s\\nquery=%s\\ntype=%s\\nbody=' \"$REQUEST_METHOD\" \"$QUERY_STRING\" "
    "\"$CONTENT_TYPE\"\n"
    "cat\n";

program_result web_cli(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& cwd = "") {
  std::vector<std::string> argv = {kProg};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input, cwd);
}

std::string banner() {
  return "KDL web command-line client\n"
         "---------------------------\n"
         "\tVersion 5.4.0\n"
         "\tUsing libcurl " +
         std::string(curl_version_info(CURLVERSION_NOW)->version) +
         "\n"
         "\tTry \"" +
         kProg +
         " -help\" for help\n\n"
         "\tDocumentation: the \"Web command-line client\" section of the KDL README\n"
         "\tQuestions and faults: the KDL bug tracker\n";
}

class WebCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    dir_->write_file("www/a.txt", kPage);
    dir_->write_file("www/index.html", kIndex);
    dir_->write_file("www/echo.cgi", kEchoCgi);
    server_ = new lighttpd_server;
    std::string err;
    if (!server_->start(dir_->path(), &err)) FAIL() << err;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static std::string url(const std::string& path) { return server_->url(path); }
  static std::string docroot() { return dir_->path() + "/www"; }

  static temp_dir* dir_;
  static lighttpd_server* server_;
};

temp_dir* WebCliTest::dir_ = nullptr;
lighttpd_server* WebCliTest::server_ = nullptr;

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status;
  std::string input = "";
};

void run_cases(const std::vector<Case>& cases, const std::string& cwd = "") {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program_result r = web_cli(c.args, c.input, cwd);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(WebCliTest, BannerAndRunsWithoutAnAddress) {
  run_cases({
      {"no arguments", {}, banner(), 0},
      {"-version", {"-version", url("/a.txt")}, banner(), 0},
      {"-n and -o set no flag", {"-n", "-o", "x.out"}, banner(), 0},
      {"-q is a flag: nothing to fetch, nothing said", {"-q"}, "", 255},
      {"-cl is a flag: nothing to fetch", {"-cl"}, "Sorry, can't access resource\n", 255},
  });
}

TEST_F(WebCliTest, Fetches) {
  const std::string missing = url("/missing.txt");
  run_cases({
      {"GET to standard output", {url("/a.txt")}, kPage, 0},
      {"-GET works like -get", {"-GET", url("/a.txt")}, kPage, 0},
      {"the index of a directory", {url("/")}, kIndex, 0},
      {"404 gives the error and 255", {missing}, "Error 404 Not Found: " + missing + "\n", 255},
      {"404 with -q", {"-q", missing}, "", 255},
      {"-cl counts the body", {"-cl", url("/a.txt")}, "Content Length found to be 20\n", 0},
      {"-cl with -q", {"-cl", "-q", url("/a.txt")}, "", 0},
      {"an unknown option is reported, the rest goes on",
       {"-bogus", url("/a.txt")},
       "Bad Argument (-bogus)\n" + kPage,
       0},
      {"an address of an unknown kind",
       {"nntp://127.0.0.1/x"},
       "Sorry, can't access resource\n",
       255},
  });
}

TEST_F(WebCliTest, HelpIsADocument) {
  program_result r = web_cli({"-?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 41), "web-cli 5.4.0: a command-line web client\n");
  r = web_cli({"-help", "-cl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Content Length found to be [0-9]+\n"))) << r.out;
}

TEST_F(WebCliTest, LocalFilesRelativeToTheWorkingDirectory) {
  const std::string missing = "file://" + docroot() + "/nothing.txt";
  run_cases(
      {
          {"a relative file", {"a.txt"}, kPage, 0},
          {"a relative file with ..", {"../www/index.html"}, kIndex, 0},
          {"DELETE is not for files",
           {"-delete", "a.txt"},
           "Don't know this method\nSorry, can't access resource\n",
           255},
          {"POST is not for files",
           {"-post", "a.txt", "-form", "a=1"},
           "Don't know this method\nSorry, can't access resource\n",
           255},
      },
      docroot());
  program_result r = web_cli({"nothing.txt"}, "", docroot());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("Error: " + missing + ": ", 0), 0u) << r.out;
}

// An empty address, or a local path naming a directory, printed nothing and exited with 0.
TEST_F(WebCliTest, NothingToFetchIsAFailure) {
  temp_dir work;
  work.write_file("a b/inside.txt", "x");
  const std::string here = "file://" + work.path() + "/";
  const std::string spaced = here + "a%20b";
  auto is_a_directory = [](const std::string& address) {
    return "Error: " + address + ": is a directory\n";
  };
  run_cases(
      {
          {"an empty address",
           {""},
           "Error: the address is empty\nSorry, can't access resource\n",
           255},
          {"an empty address, quiet", {"-q", ""}, "", 255},
          {"an empty address before keywords",
           {"", "word"},
           "Error: the address is empty\nSorry, can't access resource\n",
           255},
          {"the working directory", {"."}, is_a_directory(here), 255},
          {"a directory named with an escaped space", {"a b"}, is_a_directory(spaced), 255},
          {"a directory given as a file address",
           {spaced + "/"},
           is_a_directory(spaced + "/"),
           255},
          {"HEAD of a directory", {"-head", "a b"}, is_a_directory(spaced), 255},
          {"a directory counted", {"-cl", "a b"}, is_a_directory(spaced), 255},
          {"a directory put elsewhere",
           {"-put", "a b", "-dest", "copy.txt"},
           is_a_directory(spaced),
           255},
          {"a file in it is still read", {"a b/inside.txt"}, "x", 0},
      },
      work.path());
  struct stat st;
  EXPECT_NE(stat((work.path() + "/copy.txt").c_str(), &st), 0) << "the put went ahead";
}

TEST_F(WebCliTest, OutputFile) {
  temp_dir work;
  program_result r = web_cli({"-o", "page.txt", url("/a.txt")}, "", work.path());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(work.path() + "/page.txt"), kPage);

  // "-o" followed by another option writes the default file.
  r = web_cli({"-o", "-q", url("/index.html")}, "", work.path());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(work.path() + "/web-cli.out"), kIndex);

  // An output file that cannot be made: the message (with its literal
  // backslash-n) and the result on standard output.
  r = web_cli({"-o", work.path() + "/no/such/dir", url("/a.txt")});
  EXPECT_EQ(r.out, "Can't open `" + work.path() + "/no/such/dir'\\n" + kPage);
  EXPECT_EQ(r.status, 0);

  // A failed request leaves an empty output file and says why.
  r = web_cli({"-o", "missing.out", url("/missing")}, "", work.path());
  EXPECT_EQ(r.out, "Error 404 Not Found: " + url("/missing") + "\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(work.path() + "/missing.out"), "");
}

TEST_F(WebCliTest, OutputThatCannotBeWrittenIsAFailure) {
  struct stat st;
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  program_result r = web_cli({"-o", "/dev/full", url("/a.txt")});
  EXPECT_EQ(r.out, "Error: " + url("/a.txt") + ": Failure writing output to destination\n");
  EXPECT_EQ(r.status, 255);
}

TEST_F(WebCliTest, StandardInput) {
  const std::string doc = std::string("line\n\0binary\xff", 13);
  run_cases({
      {"- copies standard input", {"-"}, doc, 0, doc},
      {"- with -cl counts it", {"-", "-cl"}, "Content Length found to be 13\n", 0, doc},
      {"- wins over an address", {"-", url("/a.txt")}, doc, 0, doc},
  });
}

TEST_F(WebCliTest, SearchesAndForms) {
  const std::string echo = url("/echo.cgi");
  run_cases({
      {"two keywords make a search",
       {echo, "web", "client"},
       "method=GET\nquery=web+client\ntype=\nbody=",
       0},
      {"keywords are stripped and escaped",
       {echo, "  two words ", "a&b=c"},
       "method=GET\nquery=two+words+a%26b%3Dc\ntype=\nbody=",
       0},
      {"form fields with GET",
       {echo, "-form", "name=Ada Lovelace", "x=1&2"},
       "method=GET\nquery=name=Ada+Lovelace&x=1%262\ntype=\nbody=",
       0},
      {"form fields with POST",
       {"-post", echo, "-form", "name=Ada Lovelace", "empty="},
       "method=POST\nquery=\ntype=application/x-www-form-urlencoded\nbody=name=Ada+Lovelace&empty=",
       0},
      {"POST without fields",
       {"-post", echo, "keyword"},
       "Nothing to post to this address\nSorry, can't access resource\n",
       255},
      {"POST without fields, quiet", {"-q", "-post", echo}, "", 255},
  });
}

TEST_F(WebCliTest, HeadAndOptions) {
  program_result r = web_cli({"-head", url("/a.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nContent-Length: 20\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  EXPECT_EQ(r.out.find(kPage), std::string::npos);

  r = web_cli({"-head", "-cl", url("/a.txt")});
  EXPECT_EQ(r.out, "Content Length found to be 20\n");
  r = web_cli({"-head", url("/missing")});
  EXPECT_EQ(r.out, "Error 404 Not Found: " + url("/missing") + "\n");
  EXPECT_EQ(r.status, 255);

  r = web_cli({"-options", url("/dav/")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nAllow: [^\n]*PUT")));
  EXPECT_NE(r.out.find("\nDAV: "), std::string::npos) << r.out;
}

TEST_F(WebCliTest, PutGetBackAndDelete) {
  temp_dir work;
  const std::string doc = "<p>put by web-cli</p>\n";
  work.write_file("doc.html", doc);
  const std::string target = url("/dav/doc.html");
  const std::string on_disk = docroot() + "/dav/doc.html";

  program_result r = web_cli({"-put", "doc.html", "-dest", target}, "", work.path());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(on_disk), doc);
  EXPECT_EQ(web_cli({target}).out, doc);

  // From one server address to another, and again over an existing one.
  r = web_cli({"-put", url("/a.txt"), "-dest", url("/dav/copy.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(docroot() + "/dav/copy.txt"), kPage);
  r = web_cli({"-put", url("/index.html"), "-dest", url("/dav/copy.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(docroot() + "/dav/copy.txt"), kIndex);

  r = web_cli({"-delete", target});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(access(on_disk.c_str(), F_OK), 0);
  r = web_cli({target});
  EXPECT_EQ(r.out, "Error 404 Not Found: " + target + "\n");
  EXPECT_EQ(r.status, 255);
  r = web_cli({"-delete", target});
  EXPECT_EQ(r.status, 255);

  run_cases(
      {
          {"PUT without a destination",
           {"-put", "doc.html"},
           "Sorry, can't access resource\n",
           255},
          {"PUT of a missing document",
           {"-put", url("/none.txt"), "-dest", url("/dav/none.txt")},
           "Error 404 Not Found: " + url("/none.txt") + "\n",
           255},
          {"PUT where the server does not allow it",
           {"-put", "doc.html", "-dest", url("/a.txt"), "-q"},
           "",
           255},
      },
      work.path());
}

TEST_F(WebCliTest, PutToALocalFile) {
  temp_dir work;
  program_result r = web_cli({"-put", url("/a.txt"), "-dest", "copy.txt"}, "", work.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(work.path() + "/copy.txt"), kPage);
}

TEST_F(WebCliTest, ConnectionRefused) {
  // Our own server's port, free again once it is stopped.
  mini_server gone;
  std::string err;
  ASSERT_TRUE(gone.start([](const mini_request&) { return std::string(); }, &err)) << err;
  const std::string address = gone.url("/");
  gone.stop();
  program_result r = web_cli({address});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("Error: " + address + ": ", 0), 0u) << r.out;
}

// Our own server answers TRACE by echoing the request it read.
TEST(WebCliOwnServerTest, TraceEchoesTheRequestWithMaxForwards) {
  mini_server server;
  std::string err;
  ASSERT_TRUE(server.start(
      [](const mini_request& req) {
        return http_answer("200 OK", "Content-Type: message/http\r\n", req.head + "\r\n");
      },
      &err))
      << err;
  program_result r = web_cli({"-trace", "-hops", "2", "-to", "text/plain", server.url("/t")});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  const mini_request seen = server.requests()[0];
  EXPECT_EQ(r.out, seen.head + "\r\n");
  EXPECT_EQ(seen.method, "TRACE");
  EXPECT_EQ(seen.target, "/t");
  EXPECT_EQ(seen.header("Max-Forwards"), "2");
  EXPECT_EQ(seen.header("Accept"), "text/plain");
  EXPECT_EQ(seen.header("Accept-Encoding"), "*;q=0.3");
  EXPECT_EQ(seen.header("User-Agent").rfind("web-cli/5.4.0 libcurl/", 0), 0u);

  // Without -hops no Max-Forwards is sent; -hops alone sends 0.
  web_cli({"-trace", server.url("/u")});
  web_cli({"-options", server.url("/v"), "-hops"});
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[1].header("Max-Forwards"), "");
  EXPECT_EQ(server.requests()[2].method, "OPTIONS");
  EXPECT_EQ(server.requests()[2].header("Max-Forwards"), "0");
}

// A server that answers after `stall_ms`.
struct stalling_server {
  explicit stalling_server(int stall_ms) {
    std::string err;
    started = server.start(
        [this, stall_ms](const mini_request&) {
          server.pause(stall_ms);
          return http_answer("200 OK", "", "late\n");
        },
        &err);
  }
  mini_server server;
  bool started = false;
};

TEST(WebCliOwnServerTest, EventTimeout) {
  struct TimeoutCase {
    const char* name;
    std::vector<std::string> options;
    int stall_ms;
    std::string out;
    int status;
  };
  const std::vector<TimeoutCase> cases = {
      {"-timeout 1 gives up on a stall of 3 s", {"-timeout", "1"}, 3000, "1000", 255},
      {"-single too", {"-single", "-timeout", "1"}, 3000, "1000", 255},
      {"-timeout 0 keeps the 20 s default", {"-timeout", "0"}, 1500, "late\n", 0},
      {"-timeout 5 waits for 5 s", {"-timeout", "5"}, 8000, "5000", 255},
      {"-timeout 5 outlasts a stall of 2 s", {"-timeout", "5", "-single"}, 2000, "late\n", 0},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    stalling_server s(c.stall_ms);
    ASSERT_TRUE(s.started);
    std::vector<std::string> args = c.options;
    args.push_back(s.server.url("/slow"));
    program_result r = web_cli(args);
    std::string expected =
        c.status == 0 ? c.out
                      : "Error: " + s.server.url("/slow") + ": no answer within " + c.out + " ms\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(WebCliOwnServerTest, ContentCodingsAreUndoneExceptWithSource) {
  temp_dir work;
  const std::string text = "a document sent compressed, a document sent compressed\n";
  work.write_file("doc.txt", text);
  // gzip itself makes the compressed form.
  program_result gz = run_program({"/bin/sh", "-c", "gzip -c doc.txt"}, "", work.path());
  ASSERT_EQ(gz.status, 0);
  mini_server server;
  std::string err;
  ASSERT_TRUE(server.start(
      [&gz](const mini_request&) {
        return http_answer("200 OK", "Content-Type: text/plain\r\nContent-Encoding: gzip\r\n",
                           gz.out);
      },
      &err))
      << err;
  EXPECT_EQ(web_cli({server.url("/z")}).out, text);
  EXPECT_EQ(web_cli({"-source", server.url("/z")}).out, gz.out);
  EXPECT_EQ(web_cli({"-cl", server.url("/z")}).out,
            "Content Length found to be " + std::to_string(text.size()) + "\n");
}

TEST(WebCliOwnServerTest, RedirectionsAreFollowedForGet) {
  mini_server server;
  std::string err;
  ASSERT_TRUE(server.start(
      [&server](const mini_request& req) {
        if (req.target == "/old")
          return http_answer("302 Found", "Location: " + server.url("/new") + "\r\n", "moved");
        if (req.target == "/file")
          return http_answer("302 Found", "Location: file:///etc/passwd\r\n", "moved");
        return http_answer("200 OK", "", "new place\n");
      },
      &err))
      << err;
  program_result r = web_cli({server.url("/old")});
  EXPECT_EQ(r.out, "new place\n");
  EXPECT_EQ(r.status, 0);
  // A server may not send us to this machine's own files.
  r = web_cli({server.url("/file")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("Error: " + server.url("/file") + ": ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("root:"), std::string::npos);
  // Other methods report the redirection instead of repeating themselves
  // elsewhere.
  r = web_cli({"-delete", server.url("/old")});
  EXPECT_EQ(r.out, "Error 302 Found: " + server.url("/old") + "\n");
  EXPECT_EQ(r.status, 255);
}

TEST_F(WebCliTest, LogFile) {
  temp_dir work;
  const std::string with_password =
      "http://alice:topsecret@127.0.0.1:" + std::to_string(server_->port()) + "/a.txt";
  // "-l" takes the next argument as its file unless it is an option.
  web_cli({url("/a.txt"), "-l"}, "", work.path());
  web_cli({"-l", "-q", url("/missing")}, "", work.path());
  web_cli({"-l", "-head", with_password}, "", work.path());
  web_cli({url("/echo.cgi"), "-l", "-form", "password=hunter2"}, "", work.path());
  web_cli({"-post", url("/echo.cgi"), "-l"}, "", work.path());
  std::string log = read_file(work.path() + "/web-cli.log");
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  const std::string when =
      "[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}";
  const std::string host = "http://127\\.0\\.0\\.1:" + std::to_string(server_->port());
  std::regex expected(when + " GET " + host + "/a\\.txt 200\n" +  //
                      when + " GET " + host + "/missing 404\n" +  //
                      when + " HEAD http://alice@127\\.0\\.0\\.1:" +
                      std::to_string(server_->port()) + "/a\\.txt 200\n" +  //
                      when + " GET " + host + "/echo\\.cgi 200\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
  struct stat st;
  ASSERT_EQ(stat((work.path() + "/web-cli.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  web_cli({"-l", work.path() + "/other.log", url("/nowhere"), "-q"});
  EXPECT_TRUE(std::regex_match(read_file(work.path() + "/other.log"),
                               std::regex(when + " GET " + host + "/nowhere 404\n")));
}

TEST_F(WebCliTest, RulesFile) {
  temp_dir work;
  const std::string port = std::to_string(server_->port());
  work.write_file("web-cli.conf",
                  "# test rules\n"
                  "fail http://127.0.0.1:" +
                      port +
                      "/index.html\n"
                      "map  http://mirror.test/*  http://127.0.0.1:" +
                      port + "/*\n");
  work.write_file("broken.conf", "map only-one-field\n");
  run_cases(
      {
          // "-r" takes the next argument as its file unless it is an
          // option; at the end it names "web-cli.conf".
          {"a refused address",
           {url("/index.html"), "-r"},
           "Error: " + url("/index.html") + ": refused by the rules\n",
           255},
          {"a refused address, quiet", {"-q", url("/index.html"), "-r"}, "", 255},
          {"a mapped address", {"-r", "web-cli.conf", "http://mirror.test/a.txt"}, kPage, 0},
          {"an address no rule names", {"-r", "-q", url("/a.txt")}, kPage, 0},
          {"no rules without -r", {url("/index.html")}, kIndex, 0},
          {"the address taken as the rules file leaves no address",
           {"-r", url("/a.txt")},
           banner(),
           0},
          {"a missing rules file",
           {"-r", "none.conf", url("/a.txt")},
           "Can't access rules\n" + kPage,
           0},
          {"a rules file that is not one",
           {"-r", "broken.conf", url("/index.html")},
           "Can't access rules\n" + kIndex,
           0},
      },
      work.path());
}

}  // namespace
