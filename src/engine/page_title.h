// The title of a screen's page as a person reads it, for the automation
// progress page and status.
#ifndef KDL_ENGINE_PAGE_TITLE_H_
#define KDL_ENGINE_PAGE_TITLE_H_

#include <string>

// The text of the page's first <h1> element, else of its <title> element
// (tags inside dropped, entities decoded, runs of white space made one
// blank, cut to kMaxPageTitle bytes); "" when the page has neither or they
// are empty. Element names are matched regardless of letter case.
std::string page_title(const std::string& page);

constexpr size_t kMaxPageTitle = 80;

#endif  // KDL_ENGINE_PAGE_TITLE_H_
