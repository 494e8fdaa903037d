#include "please_wait_page.h"

namespace {

// The page up to the table's first row, and from the bar's row to the end.
const char kTop[] =
    "Content-type: text/html\n\n<html>\n<head>\n<title>Please Wait</title>\n<meta "
    "http-equiv=\"refresh\" content=\"5\">\n</head>\n<body class=\"main\">\n<table border=1 "
    "width=400 align=center>\n";
const char kBar[] =
    "<tr><td align=center><img src=\"images/scrolling_bar.gif\" width=\"400\" height=\"20\" "
    "ALT=\"Please Wait\"></td></tr></table></body>\n</html>\n";

}  // namespace

std::string please_wait_page() { return std::string(kTop) + kBar; }

std::string please_wait_page(const std::string& screen) {
  return kTop + ("<tr><td><b>Processing: " + screen + "</b></td></tr><tr><td></td></tr>") + kBar;
}
