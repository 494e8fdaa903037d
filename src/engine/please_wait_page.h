// The engine's own "Please Wait" page: a progress bar in a plain table that
// reloads itself every five seconds, header lines included.
#ifndef KDL_ENGINE_PLEASE_WAIT_PAGE_H_
#define KDL_ENGINE_PLEASE_WAIT_PAGE_H_

#include <string>

// In place of a cancelled screen run's output: the bar alone.
std::string please_wait_page();

// For a request that found the page flow busy: a "Processing: <screen>" row
// above the bar. The name goes in as it is.
std::string please_wait_page(const std::string& screen);

#endif  // KDL_ENGINE_PLEASE_WAIT_PAGE_H_
