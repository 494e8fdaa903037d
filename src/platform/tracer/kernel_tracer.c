/* The tracer's system calls on an ARM board whose kernel has the tracer, and
 * the stand-in elsewhere (KERNEL_TRACER_SYSCALLS, see kernel_tracer.h).
 * Plain C (the function-trace library carries it): descriptors are closed by
 * hand, as the owners of unique_fd.h are C++ only. */
#define _GNU_SOURCE
#include "kernel_tracer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(KERNEL_TRACER_SYSCALLS) && !(defined(__arm__) && defined(__linux__))
#error "the tracer's system call numbers are those of ARM Linux"
#endif

#if defined(KERNEL_TRACER_SYSCALLS)

long kernel_tracer_register_facility(int* id, const struct kernel_tracer_facility* description) {
  return syscall(KERNEL_TRACER_SYSCALL_REGISTER_FACILITY, id, description);
}

long kernel_tracer_log_event(unsigned facility_id, unsigned event_id, const void* data,
                             size_t length, long arg5, long arg6) {
  return syscall(KERNEL_TRACER_SYSCALL_EVENT, facility_id, event_id, data, length, arg5, arg6);
}

void kernel_tracer_standin_reset(void) {}

#else /* the stand-in */

struct registered_facility {
  char name[32];
  uint32_t checksum;
};

static pthread_mutex_t facilities_mutex = PTHREAD_MUTEX_INITIALIZER;
/* GUARDED_BY(facilities_mutex) */
static struct registered_facility facilities[KERNEL_TRACER_MAX_USER_FACILITIES];
static int facility_count; /* GUARDED_BY(facilities_mutex) */

/* The log file named by the environment, or NULL when the tracer is absent.
 * Read on every call so that tests can switch the tracer on and off. */
static const char* log_path(void) {
  const char* path = getenv(KERNEL_TRACER_LOG_ENV);
  return path != NULL && path[0] != '\0' ? path : NULL;
}

static char* append_hex(char* out, const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* bytes = (const unsigned char*)data;
  for (size_t i = 0; i < length; ++i) {
    *out++ = digits[bytes[i] >> 4];
    *out++ = digits[bytes[i] & 15];
  }
  return out;
}

/* Appends `line` with one write, so that lines of concurrent callers (threads
 * or processes sharing the file) never interleave. Returns 0 or -1/errno. */
static int append_line(const char* path, const char* line, size_t length) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  ssize_t written;
  do {
    written = write(fd, line, length);
  } while (written < 0 && errno == EINTR);
  int saved = errno;
  close(fd);
  if (written < 0) {
    errno = saved;
    return -1;
  }
  if ((size_t)written != length) {
    errno = EIO;
    return -1;
  }
  return 0;
}

/* REQUIRES: facilities_mutex held. Returns the id of name/checksum, adding it
 * when new, or -1 when the table is full. */
static int find_or_add_facility(const char* name, uint32_t checksum) {
  for (int i = 0; i < facility_count; ++i) {
    if (facilities[i].checksum == checksum && strcmp(facilities[i].name, name) == 0)
      return KERNEL_TRACER_FIRST_USER_FACILITY + i;
  }
  if (facility_count == KERNEL_TRACER_MAX_USER_FACILITIES) return -1;
  memcpy(facilities[facility_count].name, name, strlen(name) + 1);
  facilities[facility_count].checksum = checksum;
  return KERNEL_TRACER_FIRST_USER_FACILITY + facility_count++;
}

long kernel_tracer_register_facility(int* id, const struct kernel_tracer_facility* description) {
  const char* path = log_path();
  if (path == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if (id == NULL || description == NULL) {
    errno = EFAULT;
    return -1;
  }
  const char* name = description->name;
  if (name[0] == '\0' || memchr(name, '\0', sizeof description->name) == NULL) {
    errno = EINVAL;
    return -1;
  }

  pthread_mutex_lock(&facilities_mutex);
  int assigned = find_or_add_facility(name, description->checksum);
  pthread_mutex_unlock(&facilities_mutex);
  if (assigned < 0) {
    errno = ENOSPC;
    return -1;
  }

  char line[256];
  int n = snprintf(line, sizeof line, "register name=%s checksum=0x%08x id=%d description=", name,
                   (unsigned)description->checksum, assigned);
  char* end = append_hex(line + n, description, sizeof *description);
  *end++ = '\n';
  if (append_line(path, line, (size_t)(end - line)) != 0) return -1;
  *id = assigned;
  return 0;
}

long kernel_tracer_log_event(unsigned facility_id, unsigned event_id, const void* data,
                             size_t length, long arg5, long arg6) {
  (void)arg5;
  (void)arg6;
  const char* path = log_path();
  if (path == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if (length > KERNEL_TRACER_MAX_EVENT_LENGTH) {
    errno = EINVAL;
    return -1;
  }
  if (data == NULL && length != 0) {
    errno = EFAULT;
    return -1;
  }
  size_t capacity = 96 + 2 * length;
  char* line = (char*)malloc(capacity);
  if (line == NULL) return -1;
  int n = snprintf(line, capacity, "event facility=%u event=%u length=%zu data=", facility_id,
                   event_id, length);
  char* end = append_hex(line + n, data, length);
  *end++ = '\n';
  int result = append_line(path, line, (size_t)(end - line));
  int saved = errno;
  free(line);
  errno = saved;
  return result;
}

void kernel_tracer_standin_reset(void) {
  pthread_mutex_lock(&facilities_mutex);
  facility_count = 0;
  pthread_mutex_unlock(&facilities_mutex);
}

#endif
