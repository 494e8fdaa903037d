#include "automation_progress.h"

#include <algorithm>
#include <vector>

#include "text_codec.h"

namespace {

// A screen with no entry in `titles` is named by its file name.
std::string label_of(const std::string& file, const screen_titles& titles) {
  auto it = titles.find(file);
  return it != titles.end() ? it->second : file;
}

// The steps' screen programs: the list, then the finish screen.
std::vector<std::string> step_files(const screen_mgr::snapshot& screens) {
  std::vector<std::string> files;
  for (const auto& [file, id] : screens.list) files.push_back(file);
  if (screens.has_exit) files.push_back(screens.exit_file);
  return files;
}

// The place in words.
std::string position_text(const walk_place& place) {
  std::string of = std::to_string(place.total);
  // Step 0 means no screen is current yet, so there is no label to show.
  if (place.step == 0) return "Starting: 0 of " + of + " steps done.";
  std::string step = "<b>" + ASCIItoHTML(place.label) + "</b>";
  // Only the finish screen sets at_finish, and it is always the last step, so there `step` equals
  // `total`.
  if (place.at_finish) return "Step " + of + " of " + of + ", the finish: " + step + ".";
  return "Processing " + step + ", step " + std::to_string(place.step) + " of " + of + ".";
}

}  // namespace

walk_place place_of(const screen_mgr::snapshot& screens, const screen_titles& titles) {
  walk_place place;
  std::vector<std::string> files = step_files(screens);
  place.total = files.size();
  // A negative current screen, or no steps at all, leaves step 0 with an empty label and file.
  if (screens.current < 0 || files.empty()) return place;
  // A screen linked behind the finish screen counts as the finish.
  size_t index = std::min(static_cast<size_t>(screens.current), files.size() - 1);
  // With three list screens and an exit (four files), a current value of 5 is clamped to index 3,
  // which gives step 4 at the finish.
  place.step = index + 1;
  place.at_finish = screens.has_exit && index == files.size() - 1;
  place.file = files[index];
  place.label = label_of(place.file, titles);
  return place;
}

std::string automation_progress_page(const screen_mgr::snapshot& screens,
                                     const screen_titles& titles, int dots) {
  walk_place place = place_of(screens, titles);
  std::vector<std::string> files = step_files(screens);
  // Steps before the current one are done; at the finish every list screen.
  size_t done = place.step == 0 ? 0 : place.step - 1;
  std::string steps, done_names;
  for (size_t i = 0; i < files.size(); ++i) {
    // At step 0 no step is current, because i + 1 is never 0.
    const char* state = i < done ? "done" : (i + 1 == place.step ? "current" : "todo");
    std::string name = ASCIItoHTML(label_of(files[i], titles));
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
         "<p class=\"lead\" id=\"automation-position\">" + position_text(place) + "</p>\n" +
         "<p class=\"note\" id=\"automation-done\">Done: " +
         (done_names.empty() ? "none yet" : done_names) + "</p>\n" +
         "<img src=\"images/scrolling_bar.gif\" width=\"400\" height=\"20\" ALT=\"Installing" +
         std::string(dots, '.') + "\">\n</main>\n</div>\n</body>\n</html>\n";
}
