// The answer check on pages and answer files made for each kind of problem.
#include "answer_check.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "trace.h"
#include "unique_fd.h"

namespace {

// The page starts with a CGI header, as a screen program prints it. It holds one field of each
// kind checked; the submit button is skipped by the check. The "UTC" option has no value
// attribute, so the cases expect its text as its choice.
const char kPage[] =
    "Content-type: text/html\n\n<html><body><form name=\"sys\" method=\"post\">\n"
    "<input type=\"text\" name=\"host\" value=\"board\">\n"
    "<input type=\"password\" name=\"pw\" value=\"\">\n"
    "<input type=\"checkbox\" name=\"ssh\" value=\"on\">\n"
    "<input type=\"radio\" name=\"cpu\" value=\"arm\" checked>\n"
    "<input type=\"radio\" name=\"cpu\" value=\"ppc\">\n"
    "<select name=\"zone\"><option>UTC</option><option value=\"Asia/Tokyo\">Tokyo</option>"
    "</select>\n"
    "<select name=\"pkgs\" multiple><option>base</option><option>tracing</option></select>\n"
    "<textarea name=\"motd\"></textarea>\n"
    "<input type=\"submit\" name=\"Next\" value=\"Next\">\n</form></body></html>\n";

// An answer file with every field answered well; each case adds or changes lines.
const char kCleanAnswers[] =
    "#\n# Global Data\n#\n\n#\n# File: sys.cgi\n# id:   sys\n#\n"
    "\"sys:host\" = \"gate-7\"\n\"sys:pw\" = \"pw\"\n\"sys:ssh\" = \"on\"\n"
    "\"sys:cpu\" = \"ppc\"\n\"sys:zone\" = \"Asia/Tokyo\"\n\"sys:pkgs\" = \"base&tracing\"\n"
    "\"sys:motd\" = escaped \"hi \\\"all\\\"\\nbye\"\n";

// Each test gets a unique temp file. The reserving descriptor closes when SetUp ends, and the file
// remains until TearDown unlinks it.
class AnswerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set to zero so engine trace lines stay out of the test output.
    debug = 0;
    char pattern[] = "/tmp/kdl-answers-XXXXXX";
    unique_fd reserved(mkstemp(pattern));
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Rewrites the file, then uses a fresh checker for each call so cases share no state. The only
  // screen is "sys.cgi".
  std::vector<answer_problem> check(const std::string& answers) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << answers;
    answer_check checker;
    std::string error;
    EXPECT_TRUE(checker.load(path_, &error)) << error;
    checker.addScreen("sys.cgi", kPage);
    return checker.problems();
  }

  std::string path_;
};

TEST_F(AnswerCheck, CleanAnswersHaveNoProblem) {
  std::vector<answer_problem> problems = check(kCleanAnswers);
  EXPECT_TRUE(problems.empty()) << answer_check::table(problems);
  EXPECT_EQ(answer_check::table(problems), "");
}

TEST_F(AnswerCheck, EachPlantedProblemIsFound) {
  struct planted {
    const char* name;
    std::string answers;
    answer_problem expected;
  };
  std::string clean = kCleanAnswers;
  // Removes the first occurrence of a line. A line that is not present makes find return npos, and
  // erase then throws std::out_of_range.
  auto without = [&clean](const std::string& line) {
    std::string text = clean;
    text.erase(text.find(line), line.size());
    return text;
  };
  const std::vector<planted> cases = {
      {"answer for no field",
       clean + "\"sys:hostname\" = \"gate-8\"\n",
       {"no field", "", "sys:hostname", "no form shows it (value \"gate-8\")"}},
      {"password left unanswered",
       without("\"sys:pw\" = \"pw\"\n"),
       {"posted empty", "sys.cgi", "sys:pw", "the password has no value"}},
      {"text answered empty",
       clean + "\"sys:host\" = \"\"\n",
       {"posted empty", "sys.cgi", "sys:host", "the text has no value"}},
      {"select value not an option",
       clean + "\"sys:zone\" = \"Mars/Base\"\n",
       {"not a choice", "sys.cgi", "sys:zone",
        "\"Mars/Base\" is not one of \"Asia/Tokyo\", \"UTC\""}},
      {"one of several choices wrong",
       clean + "\"sys:pkgs\" = \"base&games\"\n",
       {"not a choice", "sys.cgi", "sys:pkgs", "\"games\" is not one of \"base\", \"tracing\""}},
      {"radio value not a button",
       clean + "\"sys:cpu\" = \"mips\"\n",
       {"not a choice", "sys.cgi", "sys:cpu", "\"mips\" is not one of \"arm\", \"ppc\""}},
      {"quote inside an unescaped value",
       clean + "\"sys:host\" = \"say \"hi\"\"\n",
       {"file cannot hold", "", "sys:host",
        "line 16: \"say \"hi\"\" is read as \"say \" (a double quote needs an escaped line)"}},
      {"last line without line end",
       clean + "\"sys:host\" = \"lost\"",
       {"file cannot hold", "", "sys:host",
        "line 16: the last line has no line end and is not read"}},
  };
  // Each case only requires its expected problem among those found; other problems do not fail it.
  for (const planted& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<answer_problem> problems = check(c.answers);
    bool seen = false;
    for (const answer_problem& p : problems) {
      if (p.kind == c.expected.kind && p.screen == c.expected.screen && p.name == c.expected.name &&
          p.detail == c.expected.detail)
        seen = true;
    }
    EXPECT_TRUE(seen) << answer_check::table(problems);
    std::string table = answer_check::table(problems);
    // Whenever there is a problem, the table opens with the PROBLEM header.
    EXPECT_EQ(table.compare(0, 7, "PROBLEM"), 0);
    EXPECT_NE(table.find(c.expected.kind), std::string::npos);
  }
}

TEST_F(AnswerCheck, UnreadableAnswerFileIsAnError) {
  answer_check checker;
  std::string error;
  EXPECT_FALSE(checker.load("/nonexistent/answers", &error));
  EXPECT_EQ(error, "cannot open /nonexistent/answers");
}

}  // namespace
