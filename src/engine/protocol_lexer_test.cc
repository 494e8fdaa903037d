// The tokenizer fed through a socket, looking at what it builds before
// dispatch.
#include "request_reader.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "exchange_state.h"
#include "gtest/gtest.h"
#include "html_access_data.h"
#include "sanitizers.h"
#include "state_mgr.h"
#include "trace_capture_test_util.h"
#include "unique_fd.h"

namespace {

class ProtocolLexer : public ::testing::Test {
 protected:
  void SetUp() override { state_engine = new state_mgr(); }
  void TearDown() override {
    client_pages_only = false;
    client_limits = request_limits();
    client_request.clear();
    client_resp.clear();
    delete state_engine;
    state_engine = nullptr;
  }

  // Sends `request` in pieces of `piece` bytes (all at once when 0) from a
  // thread of its own, then ends the input unless `keep_open`; returns how
  // reading it ended.
  request_end read(const std::string& request, size_t piece = 0, bool keep_open = false,
                   int limit_ms = 10000, size_t max_bytes = size_t{256} << 20) {
    interType = UNKNOWN;
    client_pid = 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return request_end::timed_out;
    }
    const unique_fd reader(fds[0]), sender(fds[1]);
    std::thread writer([&] {
      size_t step = piece == 0 ? request.size() : piece;
      for (size_t at = 0; at < request.size(); at += step) {
        size_t n = std::min(step, request.size() - at);
        for (size_t done = 0; done < n;) {
          ssize_t w = write(fds[1], request.data() + at + done, n - done);
          if (w <= 0) return;
          done += static_cast<size_t>(w);
        }
      }
      if (!keep_open) shutdown(fds[1], SHUT_WR);
    });
    request_end end = protocol_read_request(fds[0], limit_ms, max_bytes);
    writer.join();
    return end;
  }

  // The environment a page request with these <env> lines passes on, past
  // the engine's defaults.
  std::vector<std::string> page_env(const std::string& env_lines) {
    read("<client>\n<html_access REQUEST=\"GET\">\n<env>\n" + env_lines +
         "</env>\n</html_access>\n</client>\n");
    html_access_data* request = client_request.html();
    if (request == nullptr) return {"no page request"};
    return page_env_of(*request);
  }

  static std::vector<std::string> page_env_of(const html_access_data& request) {
    std::vector<std::string> all = strings(request.getEnvp());
    html_access_data defaults;
    all.erase(all.begin(), all.begin() + defaults.getEnvc());
    return all;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static std::vector<std::string> strings(char* const* array) {
    std::vector<std::string> out;
    for (; *array != nullptr; ++array) out.push_back(*array);
    return out;
  }
};

TEST_F(ProtocolLexer, PageRequestFillsTheRecord) {
  read("<PPID>321</PPID>\n<client>\n<html_access REQUEST=\"POST\">\n<args>\na b\n  x \n</args>\n"
       "<env>\nQUERY_STRING=a=1\n</env>\n<post>name=v<x&y\nz</post>\n</html_access>\n</client>\n");
  EXPECT_EQ(interType, HTML_ACCESS);
  EXPECT_EQ(client_pid, 321);
  html_access_data* request = client_request.html();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->getRequestT(), html_access_data::POST);
  EXPECT_EQ(strings(request->getArgv()), (std::vector<std::string>{"arg0", "a b", "  x "}));
  EXPECT_EQ(strings(request->getEnvp()).back(), "QUERY_STRING=a=1");
  // A "<" that starts no tag is dropped from the body; the rest is kept.
  EXPECT_STREQ(request->getPost(), "name=vx&y\nz");
}

TEST_F(ProtocolLexer, RequestMethodBetweenFirstAndLastQuote) {
  struct Case {
    std::string tag;
    html_access_data::requestType method;
  };
  const std::vector<Case> cases = {
      {"<html_access REQUEST=\"GET\">", html_access_data::GET},
      {"<HTML_ACCESS request=\"POST\">", html_access_data::POST},
      {"<html_access REQUEST=  \"GET\">", html_access_data::GET},
      {"<html_access REQUEST=\"get\">", html_access_data::UNKNOWN_METHOD},
      {"<html_access REQUEST=\"GE\"T\">", html_access_data::UNKNOWN_METHOD},
      // A NUL byte right after the opening quote once made the method's
      // length negative.
      {std::string("<html_access REQUEST=\"") + '\0' + "GET\">", html_access_data::UNKNOWN_METHOD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    read("<client>\n" + c.tag + "\n</html_access>\n</client>\n");
    ASSERT_NE(client_request.html(), nullptr);
    EXPECT_EQ(client_request.html()->getRequestT(), c.method);
  }
}

TEST_F(ProtocolLexer, DaemonVectorAndCount) {
  read("<client>\n<daemon>\n<start>\n/bin/sleep\n0\n</start>\n</daemon>\n</client>\n");
  EXPECT_EQ(interType, DAEMON);
  EXPECT_EQ(daemon_argc, 2);
  EXPECT_EQ(client_resp, "1\n");
  EXPECT_EQ(client_request.holds(), client_request_slot::none);
}

TEST_F(ProtocolLexer, ClosingVariableTagReleasesTheCurrentName) {
  read("<client>\n<variable>\n<get>\nversion\n</get>\n");
  ASSERT_NE(client_request.var_key(), nullptr);
  EXPECT_EQ(*client_request.var_key(), "version");
  read("<client>\n<variable>\n<get>\nversion\n</get>\n</variable>\n</client>\n");
  EXPECT_EQ(client_request.var_key(), nullptr);
}

// Items and bodies far longer than one block, sent at once or in pieces that
// end anywhere, arrive whole.
TEST_F(ProtocolLexer, LongItemsArriveWholeWhateverThePieces) {
  struct Case {
    size_t length;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {1, 0}, {65535, 0}, {65537, 0}, {1 << 20, 0}, {1 << 20, 4093}, {300000, 65536 + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " in pieces of " + std::to_string(c.piece));
    std::string value(c.length, 'v');
    value[c.length / 2] = '>';
    read("<client>\n<variable>\n<put>\nlong=" + value +
             "\n</put>\n<get>\nlong\n</get>\n"
             "</variable>\n</client>\n",
         c.piece);
    EXPECT_EQ(client_resp.size(), value.size());
    EXPECT_TRUE(client_resp == value);
    std::string body(c.length, 'b');
    for (size_t i = 0; i < body.size(); i += 1000) body[i] = '\n';
    read("<client>\n<html_access REQUEST=\"POST\">\n<post>" + body +
             "</post>\n</html_access>\n"
             "</client>\n",
         c.piece);
    ASSERT_NE(client_request.html(), nullptr);
    EXPECT_TRUE(client_request.html()->getPost() == body);
  }
}

// The reply must not wait for more than the closing tag: the client keeps
// its side open and waits for the answer.
TEST_F(ProtocolLexer, EndsAtTheClosingTagWithTheInputStillOpen) {
  EXPECT_EQ(read("<client>\n<variable>\n<put>\nk=v\n</put>\n<get>\nk\n</get>\n</variable>\n"
                 "</client>",
                 0, true),
            request_end::complete);
  EXPECT_EQ(client_resp, "v");
}

// A request that is not in within the limit is not carried out at all.
TEST_F(ProtocolLexer, StalledRequestTimesOutWithNothingDone) {
  EXPECT_EQ(read("<client>\n<variable>\n<put>\nstalled=1\n</put>\n", 0, true, 200),
            request_end::timed_out);
  EXPECT_EQ(state_engine->variable()->getVar("stalled"), "");
  EXPECT_EQ(client_resp, "");
}

// A peer served pages only could put LD_PRELOAD or PATH into the
// environment of every screen program, which runs as the engine's user.
TEST_F(ProtocolLexer, PageRequestEnvironmentHoldsOnlyWhatThePeerMayPass) {
  const std::string long_value(8193, 'v');
  struct Case {
    const char* name;
    bool pages_only;
    std::string lines;
    std::vector<std::string> passed;
    std::string logged;  // one line, after the time stamp; "" when none
  };
  const std::vector<Case> cases = {
      {"the five forwarded names",
       true,
       "HTTP_USER_AGENT=ua\nHTTP_ACCEPT_LANGUAGE=de\nREMOTE_ADDR=::1\nSERVER_SOFTWARE=s/1\n"
       "QUERY_STRING=a=1&b\n",
       {"HTTP_USER_AGENT=ua", "HTTP_ACCEPT_LANGUAGE=de", "REMOTE_ADDR=::1", "SERVER_SOFTWARE=s/1",
        "QUERY_STRING=a=1&b"},
       ""},
      {"loader variable, pages only",
       true,
       "LD_PRELOAD=/tmp/evil.so\nQUERY_STRING=x\n",
       {"QUERY_STRING=x"},
       "Page request environment entry LD_PRELOAD (pid 0) dropped: not a name the web gateway "
       "forwards\n"},
      {"PATH, pages only",
       true,
       "PATH=/tmp/evil\n",
       {},
       "Page request environment entry PATH (pid 0) dropped: not a name the web gateway "
       "forwards\n"},
      {"any other name, pages only",
       true,
       "IFS=x\n",
       {},
       "Page request environment entry IFS (pid 0) dropped: not a name the web gateway "
       "forwards\n"},
      {"a forwarded name in other case",
       true,
       "query_string=x\n",
       {},
       "Page request environment entry query_string (pid 0) dropped: not a name the web gateway "
       "forwards\n"},
      {"no name",
       true,
       "QUERY_STRING\n",
       {},
       "Page request environment entry (no name) (pid 0) dropped: not a name the web gateway "
       "forwards\n"},
      {"a forwarded name twice",
       true,
       "QUERY_STRING=1\nQUERY_STRING=2\n",
       {"QUERY_STRING=1"},
       "Page request environment entry QUERY_STRING (pid 0) dropped: the name came before in "
       "this request\n"},
      {"a value too long",
       true,
       "HTTP_USER_AGENT=" + long_value + "\n",
       {},
       "Page request environment entry HTTP_USER_AGENT (pid 0) dropped: longer than 8192 "
       "bytes\n"},
      {"the longest value",
       true,
       "HTTP_USER_AGENT=" + long_value.substr(1) + "\n",
       {"HTTP_USER_AGENT=" + long_value.substr(1)},
       ""},
      {"a carriage return",
       true,
       "QUERY_STRING=a\rLD_PRELOAD=x\n",
       {},
       "Page request environment entry QUERY_STRING (pid 0) dropped: holds a line break or a "
       "NUL byte\n"},
      {"a NUL byte",
       true,
       std::string("QUERY_STRING=a\0b\n", 17),
       {},
       "Page request environment entry QUERY_STRING (pid 0) dropped: holds a line break or a "
       "NUL byte\n"},
      {"a name shown escaped and cut",
       true,
       "\x1b[2J" + std::string(100, 'N') + "=v\n",
       {},
       "Page request environment entry \\x1b[2J" + std::string(60, 'N') +
           "... (pid 0) dropped: not a name the web gateway forwards\n"},
      {"other names, fully served",
       false,
       "IFS=x\nLANG=de\nQUERY_STRING=q\n",
       {"IFS=x", "LANG=de", "QUERY_STRING=q"},
       ""},
      {"loader variable, fully served",
       false,
       "LD_LIBRARY_PATH=/tmp\nA=1\n",
       {"A=1"},
       "Page request environment entry LD_LIBRARY_PATH (pid 0) dropped: the loader's variables "
       "and PATH never come from a request\n"},
      {"PATH, fully served",
       false,
       "PATH=/tmp/evil\n",
       {},
       "Page request environment entry PATH (pid 0) dropped: the loader's variables and PATH "
       "never come from a request\n"},
      {"a value too long, fully served",
       false,
       "A=" + long_value + "\n",
       {},
       "Page request environment entry A (pid 0) dropped: longer than 8192 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_pages_only = c.pages_only;
    trace_capture log(kTraceError);
    EXPECT_EQ(page_env(c.lines), c.passed);
    std::string lines = log.stop();
    if (c.logged.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_EQ(count(lines, "\n"), 1u) << lines;
      EXPECT_EQ(lines.substr(lines.find(" -- ") + 4), c.logged);
    }
  }
}

// The arguments of a page request are bounded like its environment values,
// and so is the number of both.
TEST_F(ProtocolLexer, PageRequestArgumentsAndEntriesAreBounded) {
  client_limits.page_value_bytes = 4;
  client_limits.page_entries = 2;
  for (bool pages_only : {true, false}) {
    SCOPED_TRACE(pages_only ? "pages only" : "fully served");
    client_pages_only = pages_only;
    trace_capture log(kTraceError);
    read(
        "<client>\n<html_access REQUEST=\"GET\">\n<args>\nabcd\nabcde\nab\rc\nx\ny\n</args>\n"
        "<env>\nQUERY_STRING=1234\nREMOTE_ADDR=12345\nHTTP_USER_AGENT=u\nSERVER_SOFTWARE=s\n"
        "</env>\n</html_access>\n</client>\n");
    std::string lines = log.stop();
    ASSERT_NE(client_request.html(), nullptr);
    EXPECT_EQ(strings(client_request.html()->getArgv()),
              (std::vector<std::string>{"arg0", "abcd", "x"}));
    EXPECT_EQ(page_env_of(*client_request.html()),
              (std::vector<std::string>{"QUERY_STRING=1234", "HTTP_USER_AGENT=u"}));
    EXPECT_EQ(count(lines,
                    "Page request argument of 5 bytes (pid 0) dropped: longer than 4 "
                    "bytes\n"),
              1u)
        << lines;
    EXPECT_EQ(count(lines,
                    "Page request argument of 4 bytes (pid 0) dropped: holds a line "
                    "break or a NUL byte\n"),
              1u)
        << lines;
    EXPECT_EQ(count(lines,
                    "Page request argument of 1 bytes (pid 0) dropped: more than 2 in "
                    "one request\n"),
              1u)
        << lines;
    EXPECT_EQ(count(lines,
                    "Page request environment entry REMOTE_ADDR (pid 0) dropped: longer "
                    "than 4 bytes\n"),
              1u)
        << lines;
    EXPECT_EQ(count(lines,
                    "Page request environment entry SERVER_SOFTWARE (pid 0) dropped: "
                    "more than 2 in one request\n"),
              1u)
        << lines;
  }
}

// Every byte outside any block wrote a log line of its own (2 MiB of junk:
// 2,097,152 lines) and cost the engine about 90 bytes of memory.
TEST_F(ProtocolLexer, UnknownDataIsLoggedOncePerRunWithItsLength) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> lines;
  };
  const std::string junk(1 << 20, 'J');
  const std::vector<Case> cases = {
      {"a megabyte outside any block",
       junk + "<client>\n</client>\n",
       {"Unknown Client Data: 1048576 bytes (" + std::string(32, 'J') + "...)\n"}},
      {"one byte", "<client>\nx</client>\n", {"Unknown Client Data: 1 byte (x)\n"}},
      {"white space that the mode skips stays inside the run",
       "<client>\n<bogus/>\n \t<bogus/>\n<variable>\n<get>\nversion\n</get>\n</variable>\n"
       "</client>\n",
       {"Unknown Client Data: 16 bytes (<bogus/>\\x0a \\x09<bogus/>)\n"}},
      {"a tag between two runs",
       "<client>\n<screen>ab</screen>\x01</client>\n",
       {"Unknown Client Data: 2 bytes (ab)\n", "Unknown Client Data: 1 byte (\\x01)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_capture log(kTraceError | kTraceTokenizer);
    EXPECT_EQ(read(c.request), request_end::complete);
    std::string lines = log.stop();
    std::vector<std::string> unknown;
    for (size_t at = lines.find(" -- Unknown Client Data: "); at != std::string::npos;
         at = lines.find(" -- Unknown Client Data: ", at + 1))
      unknown.push_back(lines.substr(at + 4, lines.find('\n', at) + 1 - at - 4));
    EXPECT_EQ(unknown, c.lines);
  }
}

// Runs of unknown data that something else separates (a "<" in every other
// byte of a post body) are many: only the first few get a line each.
TEST_F(ProtocolLexer, ManyRunsOfUnknownDataWriteABoundedLog) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "a<";
  trace_capture log(kTraceError);
  read("<client>\n<html_access REQUEST=\"POST\">\n<post>" + body +
       "</post>\n</html_access>\n</client>\n");
  std::string lines = log.stop();
  ASSERT_NE(client_request.html(), nullptr);
  EXPECT_EQ(std::string(client_request.html()->getPost()), std::string(100000, 'a'));
  EXPECT_EQ(count(lines, " -- Unknown Client Data: 1 byte (<)\n"),
            request_log_budget::kLinesPerRequest);
  EXPECT_EQ(count(lines, "\n"), request_log_budget::kLinesPerRequest + 1) << lines;
  EXPECT_NE(lines.find(" -- 99984 more lines about this request not written; unknown data in "
                       "all: 100000 bytes in 100000 runs\n"),
            std::string::npos)
      << lines;
}

// A request past its size limit is dropped whole, whatever it held so far.
TEST_F(ProtocolLexer, RequestOverItsLimitIsDroppedWithNothingDone) {
  const std::string put = "<client>\n<variable>\n<put>\nbig=" + std::string(100000, 'v') +
                          "\n</put>\n</variable>\n</client>\n";
  EXPECT_EQ(read(put, 0, false, 10000, 65536), request_end::too_large);
  EXPECT_EQ(state_engine->variable()->getVar("big"), "");
  EXPECT_EQ(read(put, 0, false, 10000, put.size()), request_end::complete);
  EXPECT_EQ(state_engine->variable()->getVar("big"), std::string(100000, 'v'));
}

// Junk outside any block took the engine about 90 bytes of memory per byte
// (10 MiB: 900 MiB). With the address space bounded to what the junk itself
// needs and a little more, 48 MiB of it are read and the request after it
// carried out.
TEST_F(ProtocolLexer, JunkCostsMemoryOfAboutItsOwnSize) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string request = std::string(48 << 20, 'J') +
                              "<client>\n<variable>\n<get>\nversion\n</get>\n</variable>\n"
                              "</client>\n";
  // What the process maps now, the request's own copy included, and room
  // for the junk kept once and grown once, and for the writer thread's stack.
  auto read_within_a_bounded_address_space = [&] {
    debug = 0;
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(3);
    fclose(statm);
    rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (200 << 20);
    struct rlimit limit = {cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    read(request, 1 << 20);
    _exit(client_resp == "KDL 1.0" ? 0 : 5);
  };
  EXPECT_EXIT(read_within_a_bounded_address_space(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
