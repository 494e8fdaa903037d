// The page a browser sees while automation walks the screens: the step being
// run by its title, its place among the steps ("3 of 6", the finish screen
// counted as the last step) and the steps already done, in the sample
// installer's page style, with the animated dots in the image's ALT text for
// browsers that show only that. It reloads itself every three seconds.
#ifndef KDL_ENGINE_AUTOMATION_PROGRESS_H_
#define KDL_ENGINE_AUTOMATION_PROGRESS_H_

#include <cstddef>
#include <map>
#include <string>

#include "screen_mgr.h"

// The screens' titles by file name (screen_mgr::titles); a screen without
// one is named by its file.
using screen_titles = std::map<std::string, std::string>;

// Where a walk stands. The steps are the list screens and then the finish
// screen, when there is one.
struct walk_place {
  size_t step = 0;   // the step being run, from 1; 0 before the first
  size_t total = 0;  // the number of steps
  bool at_finish = false;
  std::string label;  // the step's title, else its file name; "" before the first
  std::string file;   // the step's screen program
};
walk_place place_of(const screen_mgr::snapshot& screens, const screen_titles& titles);

// The whole reply, header included; `dots` (1 to 10) dots follow
// "Installing" in the ALT text.
std::string automation_progress_page(const screen_mgr::snapshot& screens,
                                     const screen_titles& titles, int dots);

#endif  // KDL_ENGINE_AUTOMATION_PROGRESS_H_
