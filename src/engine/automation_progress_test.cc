// The automation progress page at each place of a walk.
#include "automation_progress.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "page_title.h"

namespace {

// Builds a walk of three list screens followed by finish.cgi as the exit screen; `current` is the
// snapshot's current index, so -1 means before the first screen.
screen_mgr::snapshot walk_at(long current) {
  screen_mgr::snapshot screens;
  for (const char* file : {"welcome.cgi", "sys<tem>.cgi", "network.cgi"})
    screens.list.emplace_back(file, "");
  screens.has_exit = true;
  screens.exit_file = "finish.cgi";
  screens.current = current;
  return screens;
}

// The page listed the screens' file names ("welcome.cgi") and counted
// "screen 2 of 5" where a person sees six steps with titles: the finish
// screen was left out of the count.
TEST(AutomationProgress, NamesEachStepByItsTitleAndCountsTheFinish) {
  // Titles of the pages shown so far; network.cgi has not been shown yet.
  const screen_titles titles = {{"welcome.cgi", "Welcome"},
                                {"sys<tem>.cgi", "Target <system>"},
                                {"finish.cgi", "Installation complete"}};
  struct place {
    long current;
    const char* position;
    const char* done;
    const char* steps;
  };
  const std::vector<place> places = {
      {-1, "Starting: 0 of 4 steps done.", "none yet",
       "<li class=\"todo\">Welcome</li>\n<li class=\"todo\">Target &lt;system&gt;</li>\n"
       "<li class=\"todo\">network.cgi</li>\n<li class=\"todo\">Installation complete</li>\n"},
      {0, "Processing <b>Welcome</b>, step 1 of 4.", "none yet",
       "<li class=\"current\">Welcome</li>\n<li class=\"todo\">Target &lt;system&gt;</li>\n"
       "<li class=\"todo\">network.cgi</li>\n<li class=\"todo\">Installation complete</li>\n"},
      {2, "Processing <b>network.cgi</b>, step 3 of 4.", "Welcome, Target &lt;system&gt;",
       "<li class=\"done\">Welcome</li>\n<li class=\"done\">Target &lt;system&gt;</li>\n"
       "<li class=\"current\">network.cgi</li>\n<li class=\"todo\">Installation complete</li>\n"},
      {3, "Step 4 of 4, the finish: <b>Installation complete</b>.",
       "Welcome, Target &lt;system&gt;, network.cgi",
       "<li class=\"done\">Welcome</li>\n<li class=\"done\">Target &lt;system&gt;</li>\n"
       "<li class=\"done\">network.cgi</li>\n<li class=\"current\">Installation complete</li>\n"},
  };
  for (const place& p : places) {
    SCOPED_TRACE(p.current);
    // A dots value of 4 should put exactly four dots after "Installing" in the ALT text.
    std::string page = automation_progress_page(walk_at(p.current), titles, 4);
    // Calling rfind from position 0 can match only at the start, so the check is that the page
    // begins with this header.
    EXPECT_EQ(page.rfind("Content-type: text/html\n\n<html>\n<head>\n"
                         "<title>Automated Install Progress</title>\n"
                         "<meta http-equiv=\"refresh\" content=\"3\">\n",
                         0),
              0u);
    EXPECT_NE(page.find(std::string("<p class=\"lead\" id=\"automation-position\">") + p.position +
                        "</p>\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(std::string("<p class=\"note\" id=\"automation-done\">Done: ") + p.done +
                        "</p>\n"),
              std::string::npos)
        << page;
    // The expected list shows "sys<tem>.cgi" under its escaped title "Target &lt;system&gt;", and
    // the untitled network.cgi under its file name.
    EXPECT_NE(page.find(std::string("<ol>\n") + p.steps + "</ol>\n"), std::string::npos) << page;
    EXPECT_NE(page.find("ALT=\"Installing....\">"), std::string::npos) << page;
  }
}

TEST(AutomationProgress, PageTitleComesFromTheHeadingElseTheTitle) {
  struct Case {
    const char* page;
    const char* title;
  };
  // The expected results: the h1 text wins over the title, whitespace is collapsed, tags are
  // dropped and entities decoded, h10 is not a heading, an empty h1 falls back to the title, and a
  // missing or unclosed heading gives "".
  const Case cases[] = {
      {"<title>Network - KDL Installer</title><h1>Network settings</h1>", "Network settings"},
      {"<TITLE>\n  Target   system\n</TITLE><body>no heading</body>", "Target system"},
      {"<h1 class=\"big\">Fish &amp; <em>chips</em></h1>", "Fish & chips"},
      {"<h10>not a heading</h10><title>Kept</title>", "Kept"},
      {"<h1>  </h1><title>Empty heading</title>", "Empty heading"},
      {"Content-type: text/html\n\n<p>no title at all</p>", ""},
      {"<h1>never closed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(page_title(c.page), c.title);
  }
  // A long title is cut, never inside a UTF-8 character.
  std::string long_title;
  while (long_title.size() < kMaxPageTitle + 10) long_title += "\xc3\xa9";  // é
  // The long title is "a" followed by two-byte characters, so an odd length shows the cut falls
  // between whole characters.
  std::string cut = page_title("<h1>a" + long_title + "</h1>");
  EXPECT_LE(cut.size(), kMaxPageTitle);
  EXPECT_EQ(cut.size() % 2, 1u);  // "a" and whole two-byte characters
}

}  // namespace
