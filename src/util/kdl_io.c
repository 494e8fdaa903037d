/*
 * Moves whole buffers and whole files through plain descriptors, going on after partial transfers
 * and EINTR. write_all serves both write entry points, and a flag decides whether EAGAIN fails at
 * once or waits in poll until the descriptor can take more. kdl_read_file grows a malloc buffer by
 * doubling until read returns end of file.
 */
#include "kdl_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int write_all(int fd, const void* data, size_t size, int wait_for_room) {
  const char* p = (const char*)data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n > 0) {
      p += n;
      size -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && wait_for_room && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      /* An error or hang-up shows in the next write. */
      poll(&pfd, 1, -1);
    } else {
      /* A write that returns 0 would repeat for ever, so it fails instead, and EIO gives the
         caller an errno to read. */
      if (n == 0) errno = EIO;
      return -1;
    }
  }
  return 0;
}

int kdl_write_all(int fd, const void* data, size_t size) { return write_all(fd, data, size, 0); }

int kdl_write_all_wait(int fd, const void* data, size_t size) {
  return write_all(fd, data, size, 1);
}

ssize_t kdl_pread_all(int fd, void* data, size_t size, off_t offset) {
  char* p = (char*)data;
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, p + got, size - got, offset + (off_t)got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    /* End of file returns the short count. That count is 0 when `offset` lies at or past the end. */
    if (n == 0) break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

int kdl_read_file(const char* path, char** data, size_t* size) {
  *data = NULL;
  *size = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t capacity = 65536, used = 0;
  /* One extra byte is kept for the NUL. For example, a 100000-byte file fills 65536 bytes, the
     buffer doubles to 131072, read then returns 0 and the NUL goes at index 100000. */
  char* buf = (char*)malloc(capacity + 1);
  /* A failed malloc or realloc leaves the loop with no errno of its own, so ENOMEM is preset for
     them. */
  int saved = ENOMEM;
  while (buf != NULL) {
    if (used == capacity) {
      char* bigger = (char*)realloc(buf, capacity * 2 + 1);
      if (bigger == NULL) break;
      buf = bigger;
      capacity *= 2;
    }
    ssize_t n = read(fd, buf + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      saved = errno;
      break;
    }
    if (n == 0) {
      buf[used] = '\0';
      close(fd);
      *data = buf;
      *size = used;
      return 0;
    }
    used += (size_t)n;
  }
  free(buf);
  close(fd);
  errno = saved;
  return -1;
}
