// The tokenizer fed through a socket, looking at what it builds before
// dispatch.
#include "protocol_lexer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "exchange_state.h"
#include "gtest/gtest.h"
#include "html_access_data.h"
#include "state_mgr.h"
#include "unique_fd.h"

namespace {

class ProtocolLexer : public ::testing::Test {
 protected:
  void SetUp() override { state_engine = new state_mgr(); }
  void TearDown() override {
    client_request.clear();
    client_resp.clear();
    delete state_engine;
    state_engine = nullptr;
  }

  // Sends `request` in pieces of `piece` bytes (all at once when 0) from a
  // thread of its own, then ends the input unless `keep_open`; returns how
  // reading it ended.
  request_end read(const std::string& request, size_t piece = 0, bool keep_open = false,
                   int limit_ms = 10000) {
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
    request_end end = protocol_read_request(fds[0], limit_ms);
    writer.join();
    return end;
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

}  // namespace
