/* Test shim, loaded into sleep-jitter with LD_PRELOAD: makes chosen calls
 * of clock_getres, clock_gettime and clock_nanosleep fail with EINVAL, so
 * that the program's handling of clock failures can be run for real.
 *
 * KDL_CLOCK_FAIL lists the calls that fail, as "FUNCTION:N" items separated
 * by commas (N counts that function's calls from 1; "*" means every call),
 * FUNCTION being getres, gettime or nanosleep; only calls on the real-time
 * clock count, since runtimes loaded with the program may read other clocks
 * through the same functions. Example:
 * "gettime:1,nanosleep:*". The item "sched:*" makes sched_setscheduler
 * succeed without doing anything, so that the clock paths can also be run
 * where real-time scheduling is refused. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int listed(const char *function, unsigned long call) {
  const char *list = getenv("KDL_CLOCK_FAIL");
  size_t length = strlen(function);
  while (list != NULL && *list != '\0') {
    if (strncmp(list, function, length) == 0 && list[length] == ':') {
      const char *n = list + length + 1;
      if (*n == '*' || strtoul(n, NULL, 10) == call) return 1;
    }
    list = strchr(list, ',');
    if (list != NULL) ++list;
  }
  return 0;
}

int clock_getres(clockid_t clock, struct timespec *res) {
  static unsigned long calls;
  if (clock == CLOCK_REALTIME && listed("getres", ++calls)) {
    errno = EINVAL;
    return -1;
  }
  int (*real)(clockid_t, struct timespec *) =
      (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_getres");
  return real(clock, res);
}

int clock_gettime(clockid_t clock, struct timespec *now) {
  static unsigned long calls;
  if (clock == CLOCK_REALTIME && listed("gettime", ++calls)) {
    errno = EINVAL;
    return -1;
  }
  int (*real)(clockid_t, struct timespec *) =
      (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
  return real(clock, now);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remain) {
  static unsigned long calls;
  if (clock == CLOCK_REALTIME && listed("nanosleep", ++calls)) return EINVAL;
  int (*real)(clockid_t, int, const struct timespec *, struct timespec *) =
      (int (*)(clockid_t, int, const struct timespec *, struct timespec *))dlsym(RTLD_NEXT,
                                                                                 "clock_nanosleep");
  return real(clock, flags, request, remain);
}

int sched_setscheduler(pid_t pid, int policy, const struct sched_param *param) {
  if (listed("sched", 1)) return 0;
  int (*real)(pid_t, int, const struct sched_param *) =
      (int (*)(pid_t, int, const struct sched_param *))dlsym(RTLD_NEXT, "sched_setscheduler");
  return real(pid, policy, param);
}
