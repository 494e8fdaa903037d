/* A traced program whose monotonic clock stands still at the value of
 * FAKE_MONOTONIC_NS (nanoseconds), so that trace file names are known in
 * advance. It defines clock_gettime itself, which the fast-trace library's
 * calls resolve to. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fast_trace_event.h"

static const char usage[] =
    "usage: traced_fake_clock collision file|link VICTIM | zero-time\n"
    "FAKE_MONOTONIC_NS sets the clock.\n";

int clock_gettime(clockid_t clock, struct timespec* now) {
  const char* fake = getenv("FAKE_MONOTONIC_NS");
  if (clock != CLOCK_MONOTONIC || fake == NULL) return (int)syscall(SYS_clock_gettime, clock, now);
  const unsigned long long ns = strtoull(fake, NULL, 10);
  now->tv_sec = (time_t)(ns / 1000000000u);
  now->tv_nsec = (long)(ns % 1000000000u);
  return 0;
}

/* Plants a file or link at the name the writer process will use, writes two
 * sub-buffers' worth of events and exits. */
static int collision(const char* kind, const char* victim) {
  const long pid = (long)getpid(), tid = (long)syscall(SYS_gettid);
  char name[256];
  snprintf(name, sizeof name, "%s/%s%ld.%ld.%llu", LTT_TRACE_DIRECTORY, LTT_TRACE_FILE_PREFIX, tid,
           pid, (unsigned long long)ltt_fast_trace_stored_time(ltt_fast_trace_now()));
  umask(0);
  if (mkdir(LTT_TRACE_DIRECTORY, 01777) != 0 && errno != EEXIST) return 1;
  if (strcmp(kind, "file") == 0) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, "precious\n", 9) != 9 || close(fd) != 0) return 1;
  } else if (symlink(victim, name) != 0) {
    return 1;
  }
  printf("planted %s\n", name);
  unsigned written = 0;
  for (unsigned seq = 0; seq < 80000; ++seq) written += ltt_fast_trace_event(5, 1, &seq, 4) == 0;
  printf("events %u\n", written);
  return 0;
}

static int zero_time(void) {
  printf("pid %ld\n", (long)getpid());
  unsigned dropped = 0;
  for (unsigned seq = 0; seq < 1000; ++seq) dropped += ltt_fast_trace_event(5, 1, &seq, 4) == -1;
  printf("dropped %u lost %u\n", dropped, thread_trace_info->lost_events);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "collision") == 0) return collision(argv[2], argv[3]);
  if (argc == 2 && strcmp(argv[1], "zero-time") == 0) return zero_time();
  fputs(usage, stderr);
  return 2;
}
