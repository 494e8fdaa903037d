/*
 * Collects each newline-terminated segment of text, empty ones included.
 */
#include "text_lines.h"

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t end;
  // For "a\n\nb" this yields "a" and "", and drops "b".
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
