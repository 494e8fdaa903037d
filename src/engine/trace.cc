/*
 * Writes timestamped lines to standard output: trace_line and trace_function_line pass their
 * format and arguments to write_line. write_line builds the prefix and the text in separate
 * buffers, then writes both under the stream lock and flushes. trace_printable turns client bytes
 * into a printable fragment for such a line.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "unique_fd.h"

int debug = 3;

char* trace_timestamp(char* buf, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // strftime returns 0 when the text does not fit, so a too-small buffer gives an empty stamp
  // rather than undefined contents.
  if (strftime(buf, size, "%d/%b/%Y:%H:%M:%S", &local) == 0 && size > 0) buf[0] = '\0';
  return buf;
}

namespace {

// Formats the whole line into one buffer so that it reaches the stream in a
// single write: lines of concurrent threads never interleave.
void write_line(const char* prefix_fmt, const char* signature, int line, const char* fmt,
                va_list args) {
  char stamp[32];
  trace_timestamp(stamp, sizeof stamp);
  char prefix[1024];
  int prefix_len = signature != nullptr
                       ? snprintf(prefix, sizeof prefix, prefix_fmt, stamp, signature, line)
                       : snprintf(prefix, sizeof prefix, prefix_fmt, stamp);
  if (prefix_len < 0) return;
  // snprintf reports the untruncated length; capping it at 1023 keeps fwrite inside the buffer
  // when a long signature was cut.
  if (static_cast<size_t>(prefix_len) >= sizeof prefix) prefix_len = sizeof prefix - 1;

  char small[2048];
  va_list again;
  // The first vsnprintf consumes args; the copy serves the second run, e.g. a 5000-byte text gets
  // a 5001-byte heap buffer.
  va_copy(again, args);
  int text_len = vsnprintf(small, sizeof small, fmt, args);
  if (text_len < 0) {
    va_end(again);
    return;
  }
  char* text = small;
  unique_malloc<char> large;
  if (static_cast<size_t>(text_len) >= sizeof small) {
    large.reset(static_cast<char*>(malloc(text_len + 1)));
    if (large == nullptr) {
      va_end(again);
      return;
    }
    text = large.get();
    vsnprintf(text, text_len + 1, fmt, again);
  }
  va_end(again);

  // The stream lock spans both writes, so another thread's line cannot land between prefix and
  // text.
  flockfile(stdout);
  fwrite(prefix, 1, prefix_len, stdout);
  fwrite(text, 1, text_len, stdout);
  fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

void trace_line(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_line("%s -- ", nullptr, 0, fmt, args);
  va_end(args);
}

void trace_function_line(const char* signature, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_line("%s -- %s (%d): ", signature, line, fmt, args);
  va_end(args);
}

std::string trace_printable(std::string_view text, size_t max_bytes) {
  std::string shown;
  for (size_t i = 0; i < text.size() && i < max_bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  // Only a cut text gets "..."; one of exactly max_bytes shows none.
  if (text.size() > max_bytes) shown += "...";
  return shown;
}
