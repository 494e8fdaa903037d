// The automation progress page at each place of a walk.
#include "automation_progress.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

screen_mgr::snapshot walk_at(long current) {
  screen_mgr::snapshot screens;
  for (const char* file : {"welcome.cgi", "sys<tem>.cgi", "network.cgi"})
    screens.list.emplace_back(file, "");
  screens.has_exit = true;
  screens.exit_file = "finish.cgi";
  screens.current = current;
  return screens;
}

TEST(AutomationProgress, NamesTheScreenItsPlaceAndTheScreensDone) {
  struct place {
    long current;
    const char* position;
    const char* done;
    const char* steps;
  };
  const std::vector<place> places = {
      {-1, "Starting: 0 of 3 screens done.", "none yet",
       "<li class=\"todo\">welcome.cgi</li>\n<li class=\"todo\">sys&lt;tem&gt;.cgi</li>\n"
       "<li class=\"todo\">network.cgi</li>\n"},
      {0, "Processing <b>welcome.cgi</b>, screen 1 of 3.", "none yet",
       "<li class=\"current\">welcome.cgi</li>\n<li class=\"todo\">sys&lt;tem&gt;.cgi</li>\n"
       "<li class=\"todo\">network.cgi</li>\n"},
      {2, "Processing <b>network.cgi</b>, screen 3 of 3.", "welcome.cgi, sys&lt;tem&gt;.cgi",
       "<li class=\"done\">welcome.cgi</li>\n<li class=\"done\">sys&lt;tem&gt;.cgi</li>\n"
       "<li class=\"current\">network.cgi</li>\n"},
      {3, "All 3 screens done; now at the finish screen <b>finish.cgi</b>.",
       "welcome.cgi, sys&lt;tem&gt;.cgi, network.cgi",
       "<li class=\"done\">welcome.cgi</li>\n<li class=\"done\">sys&lt;tem&gt;.cgi</li>\n"
       "<li class=\"done\">network.cgi</li>\n"},
  };
  for (const place& p : places) {
    SCOPED_TRACE(p.current);
    std::string page = automation_progress_page(walk_at(p.current), 4);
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
    EXPECT_NE(page.find(std::string("<ol>\n") + p.steps + "</ol>\n"), std::string::npos) << page;
    EXPECT_NE(page.find("ALT=\"Installing....\">"), std::string::npos) << page;
  }
}

}  // namespace
