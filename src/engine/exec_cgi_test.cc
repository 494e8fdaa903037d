#include "exec_cgi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_files.h"
#include "trace.h"
#include "trace_capture_test_util.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;

const char kCancelPage[] =
    "Content-type: text/html\n\n<html>\n<head>\n<title>Please Wait</title>\n"
    "<meta http-equiv=\"refresh\" content=\"5\">\n</head>\n<body class=\"main\">\n"
    "<table border=1 width=400 align=center>\n"
    "<tr><td align=center><img src=\"images/scrolling_bar.gif\" width=\"400\" height=\"20\" "
    "ALT=\"Please Wait\"></td></tr></table></body>\n</html>\n";

std::string failure_page(const std::string& path) {
  return "Content-type: text/plain\n\nInternal install engine failure -- unable to exec " + path +
         ".\n";
}

// The log's lines without their time stamps.
std::vector<std::string> trace_texts(const std::string& log) {
  static const std::regex kStamp(R"(^\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d -- )");
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
    texts.push_back(m.suffix().str() + "\n");
  }
  return texts;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

struct outcome {
  int result;
  int code;
  std::string out;
  std::string err;
};

outcome run(exec_cgi& cgi) {
  int result = cgi.exec();
  return {result, cgi.getReturnCode(), cgi.getStdOut(), cgi.getStdErr()};
}

class ExecCgiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/exec_cgi_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell screen program in the temporary directory; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path.string();
  }

  // Waits, for at most about five minutes, for the program to write its
  // process id to `name` in the temporary directory; returns it, or 0.
  pid_t wait_for_pid(const std::string& name) {
    for (int i = 0; i < 30000; ++i) {
      std::string text = read_file(dir_ / name);
      if (!text.empty()) return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  // "echo $$" into `name`, atomically, so that a reader never sees it half
  // written.
  std::string publish_pid(const std::string& name) {
    std::string file = (dir_ / name).string();
    return "echo $$ > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + "'\n";
  }

  fs::path dir_;
};

TEST_F(ExecCgiTest, ScreenPrograms) {
  struct Case {
    const char* name;
    std::string body;  // of the script
    const char* method;
    std::string post;  // the web request's body
    int code;
    std::string out;
    std::string err;
  };
  const std::string big(1 << 20, 'q');
  const std::vector<Case> cases = {
      {"prints a form",
       "printf 'Content-type: text/html\\n\\n<form action=\"next\"><input name=\"a\"></form>\\n'",
       "GET", "", 0, "Content-type: text/html\n\n<form action=\"next\"><input name=\"a\"></form>\n",
       ""},
      {"prints nothing", "exit 0", "GET", "", 0, "", ""},
      {"prints only to standard error", "printf 'oops\\n' >&2", "GET", "", 0, "", "oops\n"},
      {"exits with status 3", "printf 'x'; exit 3", "GET", "", 3, "x", ""},
      {"killed by a signal", "printf 'x'; kill -9 $$", "GET", "", 0, "x", ""},
      {"closes standard output early, goes on with standard error",
       "printf 'early'; exec >&-; sleep 0.2; printf 'late' >&2", "GET", "", 0, "early", "late"},
      {"a chunk counts up to its first NUL", "printf 'ab\\000cd'", "GET", "", 0, "ab", ""},
      {"each 1023-byte chunk counts up to its own first NUL",
       "printf \"a\\\\000$(head -c 1021 /dev/zero | tr '\\000' x)yz\"", "GET", "", 0, "ayz", ""},
      {"reads exactly CONTENT_LENGTH bytes",
       "body=$(head -c \"$CONTENT_LENGTH\"); printf '%s|%s|%s' \"$REQUEST_METHOD\" "
       "\"$CONTENT_LENGTH\" \"$body\"",
       "POST", "name=Ada&pass=x y", 0, "POST|17|name=Ada&pass=x y", ""},
      {"POST with an empty body",
       "printf '%s|%s|' \"$REQUEST_METHOD\" \"$CONTENT_LENGTH\"; head -c \"$CONTENT_LENGTH\"",
       "POST", "", 0, "POST|0|", ""},
      {"GET for a posted request: no length, nothing on input",
       "printf '%s|%s' \"$REQUEST_METHOD\" \"${CONTENT_LENGTH-unset}\"", "GET", "a=1", 0,
       "GET|unset", ""},
      {"a program that reads none of a large body", "printf 'done'", "POST", big, 0, "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    html_access_data request;
    request.setRequest("POST");
    request.addPost(c.post.c_str());
    exec_cgi cgi(request, script("screen", c.body), c.method);
    outcome o = run(cgi);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// The program's input was never closed, so a screen written as body=$(cat)
// waited for its end for ever and blocked all page flow.
TEST_F(ExecCgiTest, ProgramReadingItsInputToTheEndFinishes) {
  struct Case {
    const char* method;
    std::string post;
    std::string out;
  };
  const std::string big(1 << 20, 'q');
  const std::vector<Case> cases = {
      {"POST", "name=Ada&pass=x y", "17:name=Ada&pass=x y"},
      {"POST", big, std::to_string(big.size()) + ":" + big},
      {"POST", "", "0:"},
      {"GET", "a=1", "0:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.post.size()) + " bytes");
    html_access_data request;
    request.addPost(c.post.c_str());
    exec_cgi cgi(request, script("cat", "body=$(cat); printf '%s:%s' \"${#body}\" \"$body\""),
                 c.method);
    outcome o = run(cgi);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 0);
    EXPECT_TRUE(o.out == c.out) << o.out.substr(0, 40);
  }
}

TEST_F(ExecCgiTest, ProgramThatCannotRunShowsTheFailurePage) {
  std::string plain = (dir_ / "not-executable").string();
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  std::string in_path = script("only-in-path", "echo hi");
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"does not exist", (dir_ / "missing").string()},
      {"not executable", plain},
      {"a directory", dir_.string()},
      // Executable and in the request's PATH, but the name is not searched.
      {"a bare name", "only-in-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    html_access_data request;
    request.addEnv(("PATH=" + dir_.string()).c_str());
    exec_cgi cgi(request, c.path, "GET");
    outcome o = run(cgi);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 255);
    EXPECT_EQ(o.out, failure_page(c.path));
    EXPECT_EQ(o.err, "");
  }
}

// The program's view of its start: exactly the completed copy of the request
// as arguments and environment, descriptors 0 to 2 on pipes and nothing else
// open below 128, its own session, no blocked signal, nothing on its input.
TEST_F(ExecCgiTest, ProgramSeesExactlyTheBuiltRequest) {
  // Descriptors of the engine that a program must not see, and signals the
  // calling thread blocks (page workers block SIGCHLD).
  unique_fd low(open("/dev/null", O_RDONLY));
  ASSERT_GE(low.get(), 3);
  ASSERT_EQ(dup2(low.get(), 64), 64);
  unique_fd at_64(64);
  ASSERT_EQ(dup2(low.get(), 127), 127);
  unique_fd at_127(127);
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);

  struct Case {
    const char* method;
    const char* post;
    std::vector<std::string> added_env;
  };
  const std::vector<Case> cases = {
      {"GET", "a=1", {"REQUEST_METHOD=GET"}},
      {"POST", "", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    html_access_data request;
    request.setRequest("POST");
    request.addArg("first");
    request.addArg("second arg");
    request.addEnv("QUERY_STRING=a=1&b=2");
    request.addEnv("LANG=duplicate");
    request.addPost(c.post);
    exec_cgi cgi(request, PROBE_BIN, c.method);
    outcome o = run(cgi);

    std::string expected = "arg=" PROBE_BIN "\narg=first\narg=second arg\n";
    for (int i = 0; i < request.getEnvc(); ++i)
      expected += std::string("env=") + request.getEnvp()[i] + "\n";
    for (const auto& e : c.added_env) expected += "env=" + e + "\n";
    expected += "fd=0\nfd=1\nfd=2\npipes=ppp\nsession_leader=1\nblocked=0\nstdin_bytes=0\n";
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
    // The executor worked on its own copy.
    EXPECT_STREQ(request.getArgv()[0], "arg0");
    EXPECT_EQ(request.getArgc(), 3);
  }

  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Sending the body in one blocking write deadlocked against a program that
// writes more than a pipe's worth before it reads its input.
TEST_F(ExecCgiTest, LargeOutputBeforeReadingALargeBody) {
  std::string body;
  for (int i = 0; i < (1 << 20); ++i) body += static_cast<char>(i % 61 == 60 ? '\n' : 'a' + i % 26);
  html_access_data request;
  request.addPost(body.c_str());
  exec_cgi cgi(request,
               script("chatty",
                      "head -c 1048576 /dev/zero | tr '\\000' 'z'\n"
                      "head -c \"$CONTENT_LENGTH\" >&2\n"
                      "printf 'end'"),
               "POST");
  outcome o = run(cgi);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, std::string(1 << 20, 'z') + "end");
  EXPECT_TRUE(o.err == body) << "standard error holds " << o.err.size() << " bytes";
}

TEST_F(ExecCgiTest, CancelFromAnotherThread) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"sleeps silently", publish_pid("pid") + "exec sleep 30"},
      // The kill reaches the program alone; its own child keeps the output
      // open, and the next silent second ends collection.
      {"a child of the program holds the output",
       "sleep 30 &\n" + publish_pid("pid") + "exec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "pid");
    html_access_data request;
    exec_cgi cgi(request, script("sleeper", c.body), "GET");
    // The mask changes only while no other thread runs.
    trace_capture capture(kTraceError);
    pid_t program = 0;
    std::thread canceller([&] {
      program = wait_for_pid("pid");
      cgi.cancelCGI();
    });
    outcome o = run(cgi);
    canceller.join();
    std::vector<std::string> log = trace_texts(capture.stop());
    ASSERT_GT(program, 0);
    killpg(program, SIGKILL);  // whatever the program left in its session

    EXPECT_EQ(o.result, -2);
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.out, kCancelPage);
    EXPECT_TRUE(contains(log, "Canceling CGI script...\n"));
    EXPECT_FALSE(contains(log, "Unable to kill, no active pid.\n"));
    // exec waited for it: no such process any more.
    EXPECT_EQ(kill(program, 0), -1);
  }
}

// A cancel that comes before the program starts sends nothing; the program
// runs until it finishes or stays silent for a second, and is then stopped.
TEST_F(ExecCgiTest, CancelBeforeTheStart) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"finishes at once", "printf 'Content-type: text/html\\n\\n<p>hi</p>'"},
      // If the silent program were not stopped, exec would wait 30 seconds
      // and the marker file would appear.
      {"stays silent",
       publish_pid("pid") + "sleep 30\ntouch '" + (dir_ / "finished").string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "pid");
    html_access_data request;
    exec_cgi cgi(request, script("screen", c.body), "GET");
    trace_capture capture(kTraceError);
    cgi.cancelCGI();
    outcome o = run(cgi);
    std::vector<std::string> log = trace_texts(capture.stop());
    pid_t program = static_cast<pid_t>(atol(read_file(dir_ / "pid").c_str()));
    if (program > 0) killpg(program, SIGKILL);

    EXPECT_EQ(o.result, -2);
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.out, kCancelPage);
    EXPECT_TRUE(contains(log, "Unable to kill, no active pid.\n"));
    EXPECT_TRUE(contains(log, "Canceling CGI script...\n"));
    EXPECT_FALSE(fs::exists(dir_ / "finished"));
  }
}

// Once exec has waited for the program its id may belong to another process:
// a late cancel must not signal it, nor change the results.
TEST_F(ExecCgiTest, CancelAfterTheRunSendsNoSignal) {
  html_access_data request;
  exec_cgi cgi(request, script("screen", "printf 'page'; exit 4"), "GET");
  outcome o = run(cgi);
  ASSERT_EQ(o.result, 0);

  trace_capture capture(kTraceError | kTraceShutdown);
  cgi.cancelCGI();
  std::vector<std::string> log = trace_texts(capture.stop());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Unable to kill, no active pid.\n");
  EXPECT_TRUE(std::regex_match(log[1], std::regex("kill\\([1-9][0-9]*\\) rc = 0\n"))) << log[1];
  EXPECT_EQ(cgi.getStdOut(), "page");
  EXPECT_EQ(cgi.getReturnCode(), 4);
}

TEST_F(ExecCgiTest, TraceOfARun) {
  html_access_data request;
  std::string path = script("screen", "printf 'hi'; printf 'err' >&2; exit 3");
  exec_cgi cgi(request, path, "POST");
  trace_capture capture(kTraceExec);
  outcome o = run(cgi);
  std::vector<std::string> log = trace_texts(capture.stop());
  ASSERT_EQ(o.code, 3);

  ASSERT_GE(log.size(), 4u);
  EXPECT_TRUE(std::regex_match(log[0], std::regex("int exec_cgi::exec\\(\\) \\([0-9]+\\): \n")))
      << log[0];
  EXPECT_EQ(log[1], "exec: " + path + "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      log[2], m,
      std::regex("exec: .*, pid= ([0-9]+), fdIn = [0-9]+, fdOut = [0-9]+, fdErr = [0-9]+\n")))
      << log[2];
  std::string pid = m[1];
  EXPECT_TRUE(std::regex_match(log[3], std::regex("int exec_cgi::sendChild\\(int\\) \\([0-9]+\\): "
                                                  "[0-9]+\n")))
      << log[3];
  for (const char* line : {"exec: getChild: read fdOut\n", "stdOut: read 2 bytes\n",
                           "exec: getChild: read fdErr\n", "stdErr: read 3 bytes\n"}) {
    EXPECT_TRUE(contains(log, line)) << line;
  }
  EXPECT_EQ(log[log.size() - 2], "exec: waitpid: " + pid + " 0\n");
  EXPECT_EQ(log.back(), "exec ret code: 3 - 768\n");
}

// No descriptor for a pipe: nothing runs, the pipes already made are closed.
TEST_F(ExecCgiTest, PipesThatCannotBeCreated) {
  struct Case {
    const char* name;
    int free_fds;  // descriptors left for the executor
    const char* line;
  };
  const std::vector<Case> cases = {
      {"input", 0, "Unable to create fdIn pipe\n"},
      {"output", 2, "Unable to create fdOut pipe\n"},
      {"error", 4, "Unable to create fdErr pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    html_access_data request;
    exec_cgi cgi(request, script("screen", "printf 'page'"), "GET");
    trace_capture capture(kTraceError);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    std::vector<unique_fd> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.emplace_back(fd);
    std::vector<int> freed;
    for (int i = 0; i < c.free_fds; ++i) {
      freed.push_back(fillers.back().get());
      fillers.pop_back();
    }
    outcome o = run(cgi);
    bool all_closed = true;
    for (int fd : freed) all_closed = all_closed && fcntl(fd, F_GETFD) < 0;
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
    std::vector<std::string> log = trace_texts(capture.stop());

    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(all_closed);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(std::string("): ") + c.line), std::string::npos) << log[0];
  }
}

}  // namespace
