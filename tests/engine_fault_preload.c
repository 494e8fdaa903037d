// A library a hostile peer would like a screen program to load: once loaded
// into a process (through LD_PRELOAD), it leaves an empty file named after
// itself with ".ran" appended, beside itself, as proof.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static int marker;

__attribute__((constructor)) static void leave_mark(void) {
  Dl_info info;
  if (dladdr(&marker, &info) == 0 || info.dli_fname == NULL) return;
  char path[4096];
  int length = snprintf(path, sizeof path, "%s.ran", info.dli_fname);
  if (length < 0 || (size_t)length >= sizeof path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
