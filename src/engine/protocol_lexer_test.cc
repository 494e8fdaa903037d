// The tokenizer fed from memory, looking at what it builds before dispatch.
#include "protocol_lexer.h"

#include <cstdio>
#include <string>
#include <vector>

#include "exchange_state.h"
#include "gtest/gtest.h"
#include "html_access_data.h"
#include "state_mgr.h"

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

  void read(const std::string& request) {
    interType = UNKNOWN;
    client_pid = 0;
    FILE* in = fmemopen(const_cast<char*>(request.data()), request.size(), "r");
    ASSERT_NE(in, nullptr);
    protocol_read_request(in);
    fclose(in);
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

}  // namespace
