/* Links fast-trace from the unpacked packages and writes one string event
 * from the main thread; the package test reads the trace file back. */
#include <fast_trace.h>
#include <fast_trace_event.h>
#include <stdio.h>

int main(void) {
  static const char text[] = "package test";
  int result = ltt_fast_trace_event(0, 0, text, sizeof text);
  printf("event %s\n", result == 0 ? "written" : "dropped");
  return result == 0 ? 0 : 1;
}
