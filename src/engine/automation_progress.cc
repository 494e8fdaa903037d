#include "automation_progress.h"

#include "text_codec.h"

namespace {

// Where the walk stands, in words, and how many list screens are done.
std::string position_text(const screen_mgr::snapshot& screens, size_t* done) {
  size_t total = screens.list.size();
  std::string of = std::to_string(total);
  if (screens.current < 0) {
    *done = 0;
    return "Starting: 0 of " + of + " screens done.";
  }
  size_t index = static_cast<size_t>(screens.current);
  if (index < total) {
    *done = index;
    return "Processing <b>" + ASCIItoHTML(screens.list[index].first) + "</b>, screen " +
           std::to_string(index + 1) + " of " + of + ".";
  }
  *done = total;
  return "All " + of + " screens done; now at the finish screen <b>" +
         ASCIItoHTML(screens.exit_file) + "</b>.";
}

}  // namespace

std::string automation_progress_page(const screen_mgr::snapshot& screens, int dots) {
  size_t done = 0;
  std::string position = position_text(screens, &done);
  std::string steps, done_names;
  for (size_t i = 0; i < screens.list.size(); ++i) {
    const char* state =
        i < done ? "done" : (static_cast<long>(i) == screens.current ? "current" : "todo");
    std::string name = ASCIItoHTML(screens.list[i].first);
    steps += std::string("<li class=\"") + state + "\">" + name + "</li>\n";
    if (i < done) done_names += (done_names.empty() ? "" : ", ") + name;
  }
  return "Content-type: text/html\n\n<html>\n<head>\n<title>Automated Install Progress</title>\n"
         "<meta http-equiv=\"refresh\" content=\"3\">\n"
         "<link rel=\"stylesheet\" href=\"style/installer.css\">\n</head>\n<body class=\"main\">\n"
         "<header class=\"topbar\"><span class=\"logo\">KDL</span>"
         "<span class=\"product\"><b>Installer</b></span></header>\n<div class=\"layout\">\n<nav "
         "class=\"steps\" aria-label=\"Installation steps\">\n<ol>\n" +
         steps + "</ol>\n</nav>\n<main class=\"panel\">\n<h1>Automated installation</h1>\n" +
         "<p class=\"lead\" id=\"automation-position\">" + position + "</p>\n" +
         "<p class=\"note\" id=\"automation-done\">Done: " +
         (done_names.empty() ? "none yet" : done_names) + "</p>\n" +
         "<img src=\"images/scrolling_bar.gif\" width=\"400\" height=\"20\" ALT=\"Installing" +
         std::string(dots, '.') + "\">\n</main>\n</div>\n</body>\n</html>\n";
}
