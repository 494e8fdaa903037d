/* The command line of the sample programs: they take no arguments, so any
 * argument is a request for help ("--help", on standard output) or a mistake
 * (on standard error). */
#ifndef KDL_TRACING_SAMPLE_USAGE_H_
#define KDL_TRACING_SAMPLE_USAGE_H_

#include <stdio.h>
#include <string.h>

/* Prints "usage: NAME" and `what`; returns the exit status for `arg`. */
static inline int sample_usage(const char* arg, const char* name, const char* what) {
  FILE* out = strcmp(arg, "--help") == 0 ? stdout : stderr;
  fprintf(out, "usage: %s   (takes no arguments)\n%s", name, what);
  return out == stdout ? 0 : 1;
}

#endif /* KDL_TRACING_SAMPLE_USAGE_H_ */
