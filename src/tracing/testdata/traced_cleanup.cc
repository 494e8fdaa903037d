// A C++ program that ends its tracing the way callers write it, with no
// argument, and once more with one (a second call does nothing).
#include <cstdio>

#include "fast_trace_event.h"

int main() {
  const uint32_t word = 7;
  int written = 0;
  for (int i = 0; i < 300; ++i) written += ltt_fast_trace_event(5, 1, &word, sizeof word) == 0;
  ltt_usertrace_fast_cleanup();
  ltt_usertrace_fast_cleanup(nullptr);
  std::printf("written %d area %s\n", written, thread_trace_info == nullptr ? "gone" : "kept");
  return 0;
}
