#include "web_trace.h"

#include <stdarg.h>
#include <stdio.h>

void web_trace::enable(const std::string& letters) {
  letters_ = letters;
  all_ = letters.empty() || letters.find('*') != std::string::npos;
}

bool web_trace::on(char letter) const { return all_ || letters_.find(letter) != std::string::npos; }

void web_trace::line(char letter, const char* fmt, ...) const {
  if (!on(letter)) return;
  // One write per line keeps lines whole when standard error is shared.
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "web-cli: %s\n", buf);
}
