// Test support: text output taken apart line by line.
#ifndef KDL_TESTSUPPORT_TEXT_LINES_H_
#define KDL_TESTSUPPORT_TEXT_LINES_H_

#include <string>
#include <vector>

// The lines of `text` that end in '\n', without it; text after the last
// '\n' is left out.
std::vector<std::string> split_lines(const std::string& text);

#endif  // KDL_TESTSUPPORT_TEXT_LINES_H_
