// The page a browser sees while automation walks the screens: the screen
// being run, its place in the list ("3 of 7") and the screens already done,
// in the sample installer's page style, with the animated dots in the
// image's ALT text for browsers that show only that. It reloads itself
// every three seconds.
#ifndef KDL_ENGINE_AUTOMATION_PROGRESS_H_
#define KDL_ENGINE_AUTOMATION_PROGRESS_H_

#include <string>

#include "screen_mgr.h"

// The whole reply, header included; `dots` (1 to 10) dots follow
// "Installing" in the ALT text.
std::string automation_progress_page(const screen_mgr::snapshot& screens, int dots);

#endif  // KDL_ENGINE_AUTOMATION_PROGRESS_H_
