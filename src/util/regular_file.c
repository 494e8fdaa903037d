#include "regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

__attribute__((format(printf, 3, 4))) static void explain(char* why, size_t why_size,
                                                          const char* format, ...) {
  if (why_size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(why, why_size, format, args);
  va_end(args);
}

static const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

/* Refuses a file that is not regular: -1 with errno and `why` set, or 0. */
static int refuse_unless_regular(mode_t mode, char* why, size_t why_size) {
  if (S_ISREG(mode)) return 0;
  if (S_ISLNK(mode)) {
    explain(why, why_size, "it is a symbolic link, which is not followed");
    errno = ELOOP;
    return -1;
  }
  explain(why, why_size, "it is %s, not a regular file", kind_of(mode));
  errno = S_ISDIR(mode) ? EISDIR : EINVAL;
  return -1;
}

/* Why open() failed with `error`: what lies at the name tells it better
 * than the error itself when that is not a regular file (ELOOP for a link,
 * ENXIO for a FIFO opened for writing without a reader). */
static int explain_open_failure(const char* path, int error, char* why, size_t why_size) {
  struct stat st;
  if (lstat(path, &st) == 0 && refuse_unless_regular(st.st_mode, why, why_size) != 0) return -1;
  explain(why, why_size, "cannot open it: %s", strerror(error));
  errno = error;
  return -1;
}

int kdl_open_regular(const char* path, int flags, mode_t mode, char* why, size_t why_size) {
  const int wants_truncation = flags & O_TRUNC;
  const int fd =
      open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return explain_open_failure(path, errno, why, why_size);
  struct stat st;
  int failed = 0; /* the errno of a refusal */
  if (fstat(fd, &st) != 0) {
    failed = errno;
    explain(why, why_size, "cannot examine it: %s", strerror(failed));
  } else if (refuse_unless_regular(st.st_mode, why, why_size) != 0) {
    failed = errno;
  } else if (wants_truncation && ftruncate(fd, 0) != 0) {
    failed = errno;
    explain(why, why_size, "cannot empty it: %s", strerror(failed));
  } else {
    /* A regular file never blocks anyway; callers and the programs that
     * inherit a copy see the usual flags. */
    const int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  if (failed != 0) {
    close(fd);
    errno = failed;
    return -1;
  }
  return fd;
}

static void explain_too_large(size_t max_size, char* why, size_t why_size) {
  const size_t mib = (size_t)1 << 20;
  if (max_size >= mib && max_size % mib == 0)
    explain(why, why_size, "it is larger than %zu MiB", max_size / mib);
  else
    explain(why, why_size, "it is larger than %zu bytes", max_size);
  errno = EFBIG;
}

/* Reads `fd` to its end into a buffer of at most `max_size` bytes plus the
 * terminating NUL: 0 with *data and *size set, or -1 with errno and `why`. */
static int read_bounded(int fd, size_t hint, size_t max_size, char** data, size_t* size, char* why,
                        size_t why_size) {
  size_t capacity = hint < 65536 ? 65536 : hint;
  if (capacity > max_size) capacity = max_size;
  char* buf = (char*)malloc(capacity + 1);
  size_t used = 0;
  int error = ENOMEM;
  while (buf != NULL) {
    /* Once the buffer is full, one byte more tells whether the file goes on. */
    const int full = used == capacity;
    char probe = 0;
    const ssize_t n = full ? read(fd, &probe, 1) : read(fd, buf + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) {
      buf[used] = '\0';
      *data = buf;
      *size = used;
      return 0;
    }
    if (!full) {
      used += (size_t)n;
      continue;
    }
    if (capacity == max_size) {
      free(buf);
      explain_too_large(max_size, why, why_size);
      return -1;
    }
    const size_t grown = capacity > max_size / 2 ? max_size : capacity * 2;
    char* bigger = (char*)realloc(buf, grown + 1);
    if (bigger == NULL) break;
    buf = bigger;
    capacity = grown;
    buf[used++] = probe;
  }
  free(buf);
  explain(why, why_size, "cannot read it: %s", strerror(error));
  errno = error;
  return -1;
}

int kdl_read_regular_file(const char* path, size_t max_size, char** data, size_t* size, char* why,
                          size_t why_size) {
  *data = NULL;
  *size = 0;
  const int fd = kdl_open_regular(path, O_RDONLY, 0, why, why_size);
  if (fd < 0) return -1;
  struct stat st;
  int result = -1;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    explain(why, why_size, "cannot examine it: %s", strerror(error));
    errno = error;
  } else if ((unsigned long long)st.st_size > max_size) {
    explain_too_large(max_size, why, why_size);
  } else {
    result = read_bounded(fd, (size_t)st.st_size, max_size, data, size, why, why_size);
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}
