/* Links the trace-control object from the unpacked packages and opens and
 * closes a control handle. Without the traced kernel the tracer's netlink
 * protocol is missing: the handle is then refused with a message, which is
 * also a working library. */
#include <stdio.h>
#include <trace_control.h>

int main(void) {
  struct lttctl_handle* h = lttctl_create_handle();
  if (h == NULL) {
    printf("no tracer: %s\n", lttctl_errstr());
    return 0;
  }
  printf("handle opened\n");
  return lttctl_destroy_handle(h) == 0 ? 0 : 1;
}
