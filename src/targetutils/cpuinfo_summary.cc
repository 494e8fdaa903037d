#include "cpuinfo_summary.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value as a decimal integer, like atoi: digits up to the first
// non-digit, so "2400.000" is 2400; saturated instead of undefined when huge.
int leading_int(const std::string& value) {
  long v = strtol(value.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void cpuinfo_add_line(cpuinfo_summary* summary, std::string_view line) {
  line = line.substr(0, line.find('\0'));
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // The kernel puts a tab or space before the colon; that character goes.
  std::string_view key = line.substr(0, colon);
  if (!key.empty()) key.remove_suffix(1);
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::string value(rest);
  if (key.starts_with("Processor")) {
    ++summary->count;
    summary->model = value;
  }
  if (key.starts_with("Type")) ++summary->count;
  if (key.starts_with("cpu MHz")) summary->mhz = leading_int(value);
  // The total is single precision; each value is added as read (double).
  if (key.starts_with("BogoMIPS"))
    summary->bogomips = static_cast<float>(summary->bogomips + strtod(value.c_str(), nullptr));
}

bool cpuinfo_read(int fd, cpuinfo_summary* summary, std::string* err) {
  // Holds at least one full line's worth of bytes before each cut, so that
  // lines split exactly where a read of kCpuinfoLineMax bytes would split.
  std::vector<char> buf(4 * kCpuinfoLineMax);
  size_t start = 0, end = 0;
  bool eof = false;
  for (;;) {
    while (!eof && end - start < kCpuinfoLineMax) {
      if (start > 0) {
        memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      ssize_t n = read(fd, buf.data() + end, buf.size() - end);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = std::string("read: ") + strerror(errno);
        return false;
      }
      if (n == 0) eof = true;
      end += static_cast<size_t>(n);
    }
    if (start == end) return true;
    size_t window = std::min(end - start, kCpuinfoLineMax);
    const char* text = buf.data() + start;
    const char* lf = static_cast<const char*>(memchr(text, '\n', window));
    size_t length = lf != nullptr ? static_cast<size_t>(lf - text) : window;
    cpuinfo_add_line(summary, std::string_view(text, length));
    start += lf != nullptr ? length + 1 : length;
  }
}
