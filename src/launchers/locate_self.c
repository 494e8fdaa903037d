/* locate-self: prints the directory this program really lies in, with a
 * trailing slash, following every link on the way from the name it was
 * started under. Arguments are ignored.
 *
 * Exit status: 0 when the directory was printed, 1 when the program cannot
 * find itself (or the directory cannot be written out). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "find_real_path.h"

enum { kBufferSize = 1024 };

int main(int argc, char **argv) {
  char started_name[kBufferSize];
  char realpath[kBufferSize];
  char realname[kBufferSize];
  const char *argv0 = argc > 0 ? argv[0] : "";
  snprintf(started_name, sizeof started_name, "%s", argv0);
  /* The whole argument zero is resolved even when the message prefix had to
   * be cut: a shortened name would lead to another file. */
  if (find_real_path_sized(argv0, getenv("PATH"), realpath, sizeof realpath, realname,
                           sizeof realname) != 0) {
    fprintf(stderr, "%s: Error searching path\n", started_name);
    fputs(" ** I'm lost, where am I? **\n", stderr);
    return 1;
  }
  printf("%s\n", realpath);
  /* A caller reading the answer from a full disk or a closed pipe must not
   * take the silence for success. */
  if (fflush(stdout) != 0 || ferror(stdout)) {
    int error = errno;
    fprintf(stderr, "%s: standard output: %s\n", started_name, strerror(error));
    return 1;
  }
  return 0;
}
