/*
 * Turns the text of KDL_CLIENT_TIMEOUT into a bound in seconds and fixes a moment that many
 * seconds ahead on the monotonic clock. remaining_ms derives the time left from that moment,
 * remaining_timeval gives it as a socket timeout, and wait_for polls a descriptor only for as long
 * as is left.
 */
#include "client_deadline.h"

#include <errno.h>

#include <climits>

int parse_client_timeout(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultClientTimeoutSeconds;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value never grows far past the maximum: "86401" is refused at
    // its fifth digit.
    if (value > kMaxClientTimeoutSeconds) return 0;
  }
  return static_cast<int>(value);
}

client_deadline::client_deadline(int seconds) : seconds_(seconds) {
  clock_gettime(CLOCK_MONOTONIC, &end_);
  end_.tv_sec += seconds;
}

int client_deadline::remaining_ms() const {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // A negative nanosecond difference borrows from the seconds. With end 10.2 s and now 9.9 s: 1000
  // + (-700) = 300 ms.
  long long ms = (static_cast<long long>(end_.tv_sec) - now.tv_sec) * 1000 +
                 (end_.tv_nsec - now.tv_nsec) / 1000000;
  if (ms <= 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

struct timeval client_deadline::remaining_timeval() const {
  int ms = remaining_ms();
  if (ms == 0) ms = 1;
  struct timeval left = {ms / 1000, (ms % 1000) * 1000L};
  return left;
}

bool client_deadline::wait_for(int fd, short events) const {
  for (;;) {
    int left = remaining_ms();
    if (left == 0) return false;
    struct pollfd pfd = {fd, events, 0};
    int rc = poll(&pfd, 1, left);
    if (rc > 0) return true;
    // An interrupted poll goes round again with the time left recomputed, so the wait stays within
    // the deadline.
    if (rc < 0 && errno != EINTR) return false;
  }
}
