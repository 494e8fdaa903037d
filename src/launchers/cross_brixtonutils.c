/* cross-brixtonutils: starts the target-initdconfig tool of an installed
 * cross-development tree and tells it where the tree's target directory lies.
 *
 * Both the tool and the target directory are found from the directory the
 * launcher really lies in (D, through every link on the way):
 *   tool                  D../../../../bin/target-initdconfig
 *   BRX_CROSS_TARGET_DIR  D../target
 * Every argument, argument zero included, reaches the tool unchanged.
 *
 * Exit status: the tool's own, or 1 when the launcher cannot find itself or
 * cannot execute the tool. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "find_real_path.h"

static const char kToolText[] = "../../../../bin/target-initdconfig";
static const char kTargetDirEntry[] = "BRX_CROSS_TARGET_DIR=";
static const char kTargetDirText[] = "../target";

enum { kStartedNameSize = 1024 };

/* D is shorter than FIND_REAL_PATH_BUFFER_SIZE, so both texts built from it
 * always fit these. */
static char realpath_buffer[FIND_REAL_PATH_BUFFER_SIZE];
static char realname_buffer[FIND_REAL_PATH_BUFFER_SIZE];
static char
    environment_entry[sizeof kTargetDirEntry + FIND_REAL_PATH_BUFFER_SIZE + sizeof kTargetDirText];
static char tool_path[FIND_REAL_PATH_BUFFER_SIZE + sizeof kToolText];

int main(int argc, char **argv) {
  char started_name[kStartedNameSize];
  const char *argv0 = argc > 0 ? argv[0] : "";
  snprintf(started_name, sizeof started_name, "%s", argv0);
  const char *path = getenv("PATH");
  /* The whole argument zero is resolved even when the message prefix had to
   * be cut: a shortened name would lead to another file. */
  if (find_real_path(argv0, path, realpath_buffer, realname_buffer) != 0) {
    fprintf(stderr, "%s: Error searching path\n", started_name);
    return 1;
  }
  /* The tree keeps its own layout below D, so neither text is cleaned. */
  snprintf(environment_entry, sizeof environment_entry, "%s%s%s", kTargetDirEntry, realpath_buffer,
           kTargetDirText);
  /* The tool is still worth starting without the variable. */
  (void)putenv(environment_entry);
  snprintf(tool_path, sizeof tool_path, "%s%s", realpath_buffer, kToolText);
  execv(tool_path, argv);
  int error = errno;
  fprintf(stderr, "%s: %s: %s\n", started_name, tool_path, strerror(error));
  return 1;
}
