// sleep-jitter: measures how late a real-time process wakes up from a timed
// sleep. It runs at the highest FIFO real-time priority, sleeps a fixed
// interval many times on the real-time clock and reports, for two passes,
// the minimum, maximum and average lateness in microseconds.
//
//   sleep-jitter [-v] [-h] [-d DELAY] [-l LOOPS] [-H MAX]
//
// Exit status: 0 after both reports; 1 on a usage error, when real-time
// scheduling is refused, when the clock resolution cannot be read, or when
// standard output cannot be written.

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "latency_histogram.h"
#include "latency_stats.h"

namespace {

const char kUsage[] =
    "Usage: sleep-jitter [-v] [-h] [-d DELAY (0-999999 usec)] [-l LOOPS]\n"
    "  -d   loop delay in micro sec. 0-999999\n"
    "  -l   loop counter\n"
    "  -h   display this help and exit\n"
    "  -v   verbose output\n"
    "  -H   histogram of the latencies in usec up to MAX, and percentiles\n";

struct settings {
  int verbose = 0;
  unsigned delay = 1234;  // microseconds
  unsigned loops = 10;
  unsigned histogram_max = 0;  // 0: no histogram
};

int usage_error() {
  fputs(kUsage, stderr);
  return 1;
}

// Reads a whole decimal number: digits, after an optional "-", and nothing
// else. Numbers beyond 64 bits are clamped, which every range refuses.
// Returns false when `text` is no such number.
bool whole_number(const char* text, long long* value) {
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (*digits == '\0') return false;
  for (const char* p = digits; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  *value = strtoll(text, nullptr, 10);
  return true;
}

// Only the second character of an argument that begins with "-" counts, so
// "-verbose" is "-v"; other arguments are skipped. Returns -1 to go on, or
// the exit status.
int parse_options(int argc, char** argv, settings* s) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;
    char option = arg[1];
    if (option == 'v') {
      ++s->verbose;
      continue;
    }
    if (option == 'h') return usage_error();
    if (option != 'd' && option != 'l' && option != 'H') {
      fprintf(stderr, "unknown option '%s'\n", arg);
      return usage_error();
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "missing value for '%s'\n", arg);
      return usage_error();
    }
    const char* value = argv[++i];
    if (option == 'H') {
      if (!parse_histogram_max(value, &s->histogram_max)) {
        fprintf(stderr, "histogram limit must be 1 to %u: %s\n", kHistogramMaxLimit, value);
        return usage_error();
      }
      continue;
    }
    long long number = 0;
    bool is_number = whole_number(value, &number);
    if (option == 'l') {
      if (!is_number || number < 0 || number > UINT_MAX) {
        fprintf(stderr, "bad loop count: %s\n", value);
        return usage_error();
      }
      s->loops = static_cast<unsigned>(number);
      continue;
    }
    if (!is_number) {
      fprintf(stderr, "bad delay: %s\n", value);
      return usage_error();
    }
    if (number < 0 || number >= 1000000) {
      fprintf(stderr, "delay too large: %s\n", value);
      return usage_error();
    }
    s->delay = static_cast<unsigned>(number);
  }
  return -1;
}

bool set_realtime() {
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  return sched_setscheduler(0, SCHED_FIFO, &param) == 0;
}

// Both resolution queries use the real-time clock; the labels differ only.
bool show_resolution(const char* label, int verbose) {
  struct timespec res;
  if (clock_getres(CLOCK_REALTIME, &res) != 0) {
    perror("perror");
    fprintf(stderr, "Error getting %s resolution\n", label);
    return false;
  }
  if (verbose) printf("%s resolution = %ld = %ld us\n", label, res.tv_nsec, res.tv_nsec / 1000);
  return true;
}

// Spins for a varying while so that samples do not fall into step with the
// timer; the generator is never seeded, so every run spins the same.
void busy_wait() {
  volatile long n = rand() / 21474;
  while (n > 0) n = n - 1;
}

// One sample; false when a clock call failed (the sample does not count).
bool sample(const timespec& requested, timespec* start, timespec* end) {
  if (clock_gettime(CLOCK_REALTIME, start) != 0) {
    perror("perror");
    fputs("start failed.\n", stderr);
    return false;
  }
  int rc = clock_nanosleep(CLOCK_REALTIME, 0, &requested, nullptr);
  if (rc != 0) {
    errno = rc;
    perror("perror");
    fputs("clock_nanosleep failed.\n", stderr);
    return false;
  }
  if (clock_gettime(CLOCK_REALTIME, end) != 0) {
    perror("perror");
    fputs("end failed.\n", stderr);
    return false;
  }
  return true;
}

void run_pass(const char* label, const settings& s) {
  struct timespec requested;
  requested.tv_sec = s.delay / 1000000;
  requested.tv_nsec = static_cast<long>(s.delay) * 1000;
  latency_stats stats;
  latency_histogram histogram(s.histogram_max);
  for (unsigned i = 0; i < s.loops; ++i) {
    busy_wait();
    struct timespec start, end;
    if (!sample(requested, &start, &end)) continue;
    long latency = latency_us(start, end, requested);
    latency_add(&stats, latency);
    if (s.histogram_max > 0) histogram.add(latency);
    if (s.verbose)
      printf("start:%ld end:%ld latency:%ld us\n", start.tv_nsec / 1000, end.tv_nsec / 1000,
             latency);
  }
  fputs(latency_report(label, stats).c_str(), stdout);
  if (s.histogram_max > 0) fputs(histogram.report(label).c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) return fputs(kUsage, stdout) < 0 ? 1 : 0;
  settings s;
  int status = parse_options(argc, argv, &s);
  if (status >= 0) return status;
  if (!set_realtime()) {
    perror("perror");
    fputs("Failed to set realtime scheduling.\n", stderr);
    return 1;
  }
  if (!show_resolution("CLOCK_REALTIME", s.verbose) ||
      !show_resolution("CLOCK_REALTIME_HR", s.verbose))
    return 1;
  if (s.verbose)
    printf("Sleeping %d times for %d usecs\n", static_cast<int>(s.loops),
           static_cast<int>(s.delay));
  run_pass("CLOCK_REALTIME_HR", s);
  run_pass("CLOCK_REALTIME", s);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "sleep-jitter: write error: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
