/*
 * Tests the screen manager mainly through scripts. A Step list is fed to run, which makes one
 * manager call per step and records the names that moves return, so table cases compare a move
 * string and the status text. Further tests check that names are copied, what listScreens returns,
 * which function trace lines are written under a given trace mask, and a stress run where two
 * workers move and name screens while the main thread reshapes the list.
 */
#include "screen_mgr.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "trace.h"

namespace {

// One step of a script run against a fresh manager.
enum class Op { kAdd, kExit, kInsert, kAddNext, kRemove, kNext, kPrev, kCurr, kSetId };

// arg is null for the remove and move steps, which take no argument.
struct Step {
  Op op;
  const char* arg = nullptr;
};

// Runs `steps` and returns the movement results joined by blanks, "-" for a
// null result.
std::string run(screen_mgr& screens, const std::vector<Step>& steps) {
  std::string moves;
  // Example: getNext giving s1, then null, then s1 records "s1 - s1".
  auto record = [&moves](const char* name) {
    if (!moves.empty()) moves += ' ';
    moves += name != nullptr ? name : "-";
  };
  // Only the three moves record anything, so a script with no moves returns an empty string.
  for (const Step& step : steps) {
    switch (step.op) {
      case Op::kAdd:
        screens.addScreen(step.arg);
        break;
      case Op::kExit:
        screens.setExit(step.arg);
        break;
      case Op::kInsert:
        screens.insertNext(step.arg);
        break;
      case Op::kAddNext:
        screens.addNext(step.arg);
        break;
      case Op::kRemove:
        screens.removetoEnd();
        break;
      case Op::kNext:
        record(screens.getNext());
        break;
      case Op::kPrev:
        record(screens.getPrev());
        break;
      case Op::kCurr:
        record(screens.getCurr());
        break;
      case Op::kSetId:
        screens.setScreenID(step.arg);
        break;
    }
  }
  return moves;
}

Step Add(const char* f) { return {Op::kAdd, f}; }
Step Exit(const char* f) { return {Op::kExit, f}; }
Step Insert(const char* f) { return {Op::kInsert, f}; }
Step AddNext(const char* f) { return {Op::kAddNext, f}; }
Step SetId(const char* id) { return {Op::kSetId, id}; }
// These four take no argument, so they are shared constants rather than builder functions.
const Step kRemove{Op::kRemove};
const Step kNext{Op::kNext};
const Step kPrev{Op::kPrev};
const Step kCurr{Op::kCurr};

TEST(ScreenMgrTest, FreshManagerIsEmpty) {
  screen_mgr screens;
  EXPECT_EQ(screens.getStatus(), "(none)\n");
  EXPECT_EQ(screens.getCurr(), nullptr);
  EXPECT_EQ(screens.getNext(), nullptr);
  EXPECT_EQ(screens.getPrev(), nullptr);
  EXPECT_FALSE(screens.isExit());
  EXPECT_TRUE(screens.listScreens().empty());
}

TEST(ScreenMgrTest, Movement) {
  // Three list screens and an exit screen, shared by cases that differ only in their moves.
  const std::vector<Step> three_and_exit = {Add("s1"), Add("s2"), Add("s3"), Exit("sx")};
  struct Case {
    const char* name;
    std::vector<Step> setup;
    std::vector<Step> moves;
    std::string expected_moves;
    bool expected_is_exit;
  };
  // One token per move. In the case without an exit screen, the third getNext runs past the end,
  // giving null and resetting the position, so the fourth starts again at s1.
  const Case cases[] = {
      {"forward to the exit screen, which repeats",
       three_and_exit,
       {kNext, kNext, kNext, kNext, kNext, kNext},
       "s1 s2 s3 sx sx sx",
       true},
      {"back from s2 stops at the first screen",
       three_and_exit,
       {kNext, kNext, kPrev, kPrev},
       "s1 s2 s1 s1",
       false},
      {"back from the exit screen stays there",
       three_and_exit,
       {kNext, kNext, kNext, kNext, kPrev},
       "s1 s2 s3 sx sx",
       true},
      {"without an exit screen the end is null and the walk restarts",
       {Add("s1"), Add("s2")},
       {kNext, kNext, kNext, kNext},
       "s1 s2 - s1",
       false},
      {"getCurr before any move gives the first screen",
       three_and_exit,
       {kCurr, kNext},
       "s1 s2",
       false},
      {"getPrev before any move gives the first screen",
       three_and_exit,
       {kPrev, kNext},
       "s1 s2",
       false},
      {"getCurr repeats the current screen",
       three_and_exit,
       {kNext, kNext, kCurr},
       "s1 s2 s2",
       false},
      {"setExit alone: getCurr gives the exit screen", {Exit("sx")}, {kCurr}, "sx", true},
      {"exit screen only: getNext gives it", {Exit("sx")}, {kNext, kNext, kPrev}, "sx sx sx", true},
      {"empty: nothing to move to", {}, {kNext, kCurr, kPrev}, "- - -", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_mgr screens;
    // The setup's own move string is discarded; only c.moves is compared.
    run(screens, c.setup);
    EXPECT_EQ(run(screens, c.moves), c.expected_moves);
    EXPECT_EQ(screens.isExit(), c.expected_is_exit);
  }
}

TEST(ScreenMgrTest, StatusExample) {
  screen_mgr screens;
  screens.addScreen("a.cgi");
  screens.addScreen("b.cgi");
  screens.addScreen("c.cgi");
  screens.setExit("done.cgi");
  ASSERT_STREQ(screens.getNext(), "a.cgi");
  // The id goes to a.cgi because it is current at this point; the mark then follows getNext to
  // b.cgi.
  screens.setScreenID("welcome");
  ASSERT_STREQ(screens.getNext(), "b.cgi");
  EXPECT_EQ(screens.getStatus(), "a.cgi (welcome)\n* b.cgi ()\nc.cgi ()\ndone.cgi ()\n");
}

// Each case reshapes a fresh manager, optionally moves, and checks the
// movement results and the status text (which shows list order, the current
// mark, ids and the exit screen). Walking forward and then back checks that
// both link directions agree.
TEST(ScreenMgrTest, Reshaping) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected_moves;
    std::string expected_status;
  };
  // Example trace for the removed insertion point behind the exit screen: two moves make sx
  // current, and Insert puts t1 behind sx as the insertion point. removetoEnd frees t1 and hands
  // the insertion point to sx, so AddNext links t2 behind sx. The moves then give t2, and after t2
  // fall back to sx. The status shows only s1 and sx because screens behind the exit node are
  // never listed.
  const Case cases[] = {
      {"addScreen appends without moving the position",
       {Add("s1"), Add("s2"), Exit("sx")},
       "",
       "s1 ()\ns2 ()\nsx ()\n"},
      {"insertNext on an empty list is addScreen and sets the insertion point",
       {Insert("t1"), AddNext("t2")},
       "",
       "t1 ()\nt2 ()\n(none)\n"},
      {"insertNext then addNext behind the current screen: s1 t1 t2 s2",
       {Add("s1"), Add("s2"), kNext, Insert("t1"), AddNext("t2"), kNext, kNext, kNext, kPrev, kPrev,
        kPrev},
       "s1 t1 t2 s2 t2 t1 s1",
       "* s1 ()\nt1 ()\nt2 ()\ns2 ()\n(none)\n"},
      {"insertNext with no current screen goes behind the first",
       {Add("s1"), Add("s2"), Insert("t1")},
       "",
       "s1 ()\nt1 ()\ns2 ()\n(none)\n"},
      {"addNext follows the last addScreen",
       {Add("s1"), Add("s2"), kNext, Insert("t1"), Add("s3"), AddNext("t2")},
       "s1",
       "* s1 ()\nt1 ()\ns2 ()\ns3 ()\nt2 ()\n(none)\n"},
      {"addNext with no insertion point appends",
       {Exit("sx"), AddNext("t1"), AddNext("t2"), kNext, kNext, kNext},
       "t1 t2 sx",
       "t1 ()\nt2 ()\n* sx ()\n"},
      {"removetoEnd on s2 of s1 s2 s3 keeps s1 s2 and the exit screen",
       {Add("s1"), Add("s2"), Add("s3"), Exit("sx"), kNext, kNext, kRemove, kNext, kPrev, kPrev},
       "s1 s2 sx sx sx",
       "s1 ()\ns2 ()\n* sx ()\n"},
      {"removetoEnd on s2 without an exit screen, then walk back",
       {Add("s1"), Add("s2"), Add("s3"), kNext, kNext, kRemove, kNext, kNext, kNext, kPrev},
       "s1 s2 - s1 s2 s1",
       "* s1 ()\ns2 ()\n(none)\n"},
      {"removetoEnd on the last screen removes nothing",
       {Add("s1"), Add("s2"), kNext, kNext, kRemove},
       "s1 s2",
       "s1 ()\n* s2 ()\n(none)\n"},
      {"removetoEnd with no current screen clears the list, the exit screen stays",
       {Add("s1"), Add("s2"), Exit("sx"), kRemove, kNext},
       "sx",
       "* sx ()\n"},
      {"removetoEnd after running off the end clears the list",
       {Add("s1"), Add("s2"), kNext, kNext, kNext, kRemove, kNext},
       "s1 s2 - -",
       "(none)\n"},
      {"removetoEnd on an empty list does nothing", {kRemove}, "", "(none)\n"},
      {"addNext after the list was cleared appends",
       {Add("s1"), Add("s2"), kRemove, AddNext("t1"), AddNext("t2")},
       "",
       "t1 ()\nt2 ()\n(none)\n"},
      {"a removed insertion point becomes the current screen",
       {Add("s1"), Add("s2"), Add("s3"), kNext, kNext, kRemove, AddNext("t1"), kPrev},
       "s1 s2 s1",
       "* s1 ()\ns2 ()\nt1 ()\n(none)\n"},
      {"a removed insertion point behind the exit screen becomes the exit screen",
       {Add("s1"), Exit("sx"), kNext, kNext, Insert("t1"), kRemove, AddNext("t2"), kNext, kNext},
       "s1 sx t2 sx",
       "s1 ()\n* sx ()\n"},
      {"insertNext at the exit screen links behind it, outside the list",
       {Add("s1"), Exit("sx"), kNext, kNext, Insert("t1"), AddNext("t2"), kNext, kNext, kPrev,
        kPrev, kPrev},
       "s1 sx t1 t2 t1 sx sx",
       "s1 ()\n* sx ()\n"},
      {"removetoEnd at the exit screen frees what is behind it",
       {Add("s1"), Exit("sx"), kNext, kNext, Insert("t1"), Insert("t2"), kRemove, kNext, kNext},
       "s1 sx sx sx",
       "s1 ()\n* sx ()\n"},
      {"removetoEnd behind the exit screen frees what follows",
       {Add("s1"), Exit("sx"), kNext, kNext, Insert("t2"), Insert("t1"), kNext, kRemove, kNext,
        kNext},
       "s1 sx t1 sx t1",
       "s1 ()\nsx ()\n"},
      {"a second setExit replaces the exit screen",
       {Add("s1"), Exit("x1"), Exit("x2")},
       "",
       "s1 ()\nx2 ()\n"},
      {"setExit while the exit screen is current makes the new one current",
       {Add("s1"), Exit("x1"), kNext, kNext, Exit("x2"), kCurr, kNext},
       "s1 x1 x2 x2",
       "s1 ()\n* x2 ()\n"},
      {"setExit keeps the screens linked behind the old exit screen",
       {Add("s1"), Exit("x1"), kNext, kNext, Insert("t1"), Exit("x2"), kNext, kPrev, kNext, kNext},
       "s1 x1 t1 x2 t1 x2",
       "s1 ()\n* x2 ()\n"},
      {"an insertion point behind the replaced exit screen stays usable",
       {Add("s1"), Exit("x1"), kNext, kNext, Insert("t1"), Exit("x2"), AddNext("t2"), kNext, kNext,
        kNext},
       "s1 x1 t1 t2 x2",
       "s1 ()\n* x2 ()\n"},
      {"an insertion point moved onto the exit screen follows its replacement",
       {Add("s1"), Exit("x1"), kNext, kNext, Insert("t1"), kRemove, Exit("x2"), AddNext("t2"),
        kNext, kNext},
       "s1 x1 t2 x2",
       "s1 ()\n* x2 ()\n"},
      {"setScreenID names the current screen",
       {Add("s1"), Add("s2"), kNext, kNext, SetId("form:a")},
       "s1 s2",
       "s1 ()\n* s2 (form:a)\n(none)\n"},
      {"setScreenID replaces an earlier id",
       {Add("s1"), kNext, SetId("old"), SetId("new")},
       "s1",
       "* s1 (new)\n(none)\n"},
      {"setScreenID with no current screen does nothing",
       {Add("s1"), SetId("lost")},
       "",
       "s1 ()\n(none)\n"},
      {"the exit screen's id is never shown",
       {Exit("sx"), kCurr, SetId("hidden")},
       "sx",
       "* sx ()\n"},
  };
  // Each case runs all its steps in one run, so expected_moves covers every move and the status is
  // read after the last step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_mgr screens;
    EXPECT_EQ(run(screens, c.steps), c.expected_moves);
    EXPECT_EQ(screens.getStatus(), c.expected_status);
  }
}

TEST(ScreenMgrTest, ReturnedNamesAreCopies) {
  screen_mgr screens;
  char name[] = "s1";
  screens.addScreen(name);
  // The manager holds its own copy, so changing the caller's buffer cannot alter the stored name.
  // getCurr falls back to the head here because nothing is current.
  name[1] = '9';
  EXPECT_STREQ(screens.getCurr(), "s1");
}

// insertNext with a.cgi current puts b.cgi between a.cgi and c.cgi. The exit screen is left out,
// and each screen keeps its own id.
TEST(ScreenMgrTest, ListScreensGivesListOrderAndIdsWithoutTheExitScreen) {
  screen_mgr screens;
  screens.addScreen("a.cgi");
  screens.addScreen("c.cgi");
  screens.setExit("done.cgi");
  ASSERT_STREQ(screens.getNext(), "a.cgi");
  screens.setScreenID("welcome");
  screens.insertNext("b.cgi");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a.cgi", "welcome"}, {"b.cgi", ""}, {"c.cgi", ""}};
  EXPECT_EQ(screens.listScreens(), expected);
}

std::string regex_escape(const std::string& text) {
  // Puts a backslash before each regex metacharacter via the $& back-reference, so "a.cgi" becomes
  // a\.cgi and matches only literally.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Sets the trace mask for one test and restores it afterwards.
class TraceMask {
 public:
  // debug is a global mask; restoring it in the destructor keeps one test's mask from reaching
  // later tests.
  explicit TraceMask(int mask) : saved_(debug) { debug = mask; }
  ~TraceMask() { debug = saved_; }
  TraceMask(const TraceMask&) = delete;
  TraceMask& operator=(const TraceMask&) = delete;

 private:
  int saved_;
};

TEST(ScreenMgrTest, ReshapingWritesFunctionTraceLines) {
  struct Line {
    std::string signature;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Step> setup;
    Step step;
    std::vector<Line> expected;
  };
  // The empty-list insertNext case expects two lines, because insertNext traces before handing
  // over to addScreen, which traces again.
  const Case cases[] = {
      {"addScreen", {}, Add("a.cgi"), {{"void screen_mgr::addScreen(const char*)", "a.cgi\n"}}},
      {"setExit", {}, Exit("done.cgi"), {{"void screen_mgr::setExit(const char*)", "done.cgi\n"}}},
      {"addNext",
       {Add("a.cgi")},
       AddNext("b.cgi"),
       {{"void screen_mgr::addNext(const char*)", "b.cgi\n"}}},
      {"insertNext",
       {Add("a.cgi")},
       Insert("b.cgi"),
       {{"void screen_mgr::insertNext(const char*)", "b.cgi\n"}}},
      {"insertNext on an empty list also traces addScreen",
       {},
       Insert("b.cgi"),
       {{"void screen_mgr::insertNext(const char*)", "b.cgi\n"},
        {"void screen_mgr::addScreen(const char*)", "b.cgi\n"}}},
      {"removetoEnd", {Add("a.cgi")}, kRemove, {{"void screen_mgr::removetoEnd()", "\n"}}},
  };
  // Matches the timestamp prefix: two digits, a capitalised three-letter month, four digits and a
  // clock time, then " -- ".
  const std::string stamp = R"(\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} -- )";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_mgr screens;
    run(screens, c.setup);
    std::string pattern;
    for (const Line& line : c.expected) {
      // Compilers differ in spelling a pointer parameter: "char*" or "char *".
      std::string signature =
          std::regex_replace(regex_escape(line.signature), std::regex(R"(\\\*)"), R"( ?\*)");
      // Lines are concatenated in call order, so the whole capture must match them in sequence
      // with nothing extra.
      pattern += stamp + signature + R"( \(\d+\): )" + regex_escape(line.text);
    }
    // Mask and capture start only after setup, so only the step under test can write lines.
    TraceMask mask(kTraceFunction);
    testing::internal::CaptureStdout();
    run(screens, {c.step});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << out;
  }
}

TEST(ScreenMgrTest, DefaultMaskWritesNoFunctionTrace) {
  // Under this mask, none of the reshaping and moving calls below may write anything to stdout.
  TraceMask mask(3);
  screen_mgr screens;
  testing::internal::CaptureStdout();
  run(screens, {Insert("a.cgi"), AddNext("b.cgi"), Exit("done.cgi"), kNext, kRemove});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Page workers move and name screens while the main thread reshapes the list
// and reads it. Names are not dereferenced by the movers: a removed screen's
// name is gone by contract. Run under TSan/ASan this checks the locking; the
// final status must still describe one consistent list.
TEST(ScreenMgrTest, ConcurrentMovementAndReshapingKeepTheListConsistent) {
  screen_mgr screens;
  // Set before the workers start and only ever replaced, never removed, so getNext in the workers
  // always has a fallback.
  screens.setExit("done.cgi");
  constexpr int kRounds = 500;
  auto mover = [&screens] {
    for (int i = 0; i < kRounds; ++i) {
      // Records the failure and keeps the worker running.
      if (screens.getNext() == nullptr) ADD_FAILURE() << "getNext with an exit screen gave null";
      if (i % 3 == 0) screens.getPrev();
      if (i % 5 == 0) screens.setScreenID("form");
      screens.isExit();
    }
  };
  std::thread worker1(mover);
  std::thread worker2(mover);
  // Each round adds three screens. Every seventh round cuts behind wherever a worker left the
  // position, and every eleventh replaces the exit node under the workers.
  for (int i = 0; i < kRounds; ++i) {
    screens.addScreen("s.cgi");
    screens.insertNext("i.cgi");
    screens.addNext("n.cgi");
    if (i % 7 == 0) screens.removetoEnd();
    if (i % 11 == 0) screens.setExit("done.cgi");
    screens.getStatus();
    screens.listScreens();
  }
  worker1.join();
  worker2.join();

  // The status lists exactly the listed screens, in order, then the exit
  // screen, with at most one current mark.
  const std::string status = screens.getStatus();
  const std::vector<std::pair<std::string, std::string>> listed = screens.listScreens();
  std::vector<std::string> lines;
  // Splits on newlines; every status line should end with one, so a failed find means malformed
  // status text.
  for (size_t start = 0, end; start < status.size(); start = end + 1) {
    end = status.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated status line";
    lines.push_back(status.substr(start, end - start));
  }
  // One line per listed screen plus the exit line, which is never "(none)" here.
  ASSERT_EQ(lines.size(), listed.size() + 1);
  int marks = 0;
  // Takes the line by value so it can strip a leading "* " and count it.
  auto unmarked = [&marks](std::string line) {
    if (line.starts_with("* ")) {
      ++marks;
      line.erase(0, 2);
    }
    return line;
  };
  for (size_t i = 0; i < listed.size(); ++i)
    EXPECT_EQ(unmarked(lines[i]), listed[i].first + " (" + listed[i].second + ")");
  EXPECT_EQ(unmarked(lines.back()), "done.cgi ()");
  // Zero marks is allowed, because the position may lie in the exit chain, which status does not
  // show.
  EXPECT_LE(marks, 1);
}

}  // namespace
