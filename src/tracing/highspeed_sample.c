/* highspeed-sample: the main thread traces one string event as fast as it
 * can, for ever, through fast-trace (its trace area comes from the library's
 * load-time set-up). Stop it with a signal; the thread's trace writer then
 * writes out every complete sub-buffer. */
#include <stdio.h>

#include "fast_trace_event.h"
#include "sample_usage.h"
#include "user_generic_sample.h"

static const char message[] = "Running fast!";

int main(int argc, char** argv) {
  if (argc > 1)
    return sample_usage(argv[1], "highspeed-sample",
                        "Traces one string event as fast as it can until stopped by a signal.\n");
  printf("Will trace the following string : %s in an infinite loop.\n", message);
  printf("Abort with CTRL-C or it will quickly fill up your disk.\n");
  printf("See the result file in /tmp/ltt-usertrace.\n");
  /* The program only ends by a signal, which would lose buffered lines. */
  fflush(stdout);
  for (;;)
    ltt_fast_trace_event((uint8_t)ltt_facility_user_generic_B1865E44, USER_GENERIC_EVENT_STRING,
                         message, sizeof message);
}
