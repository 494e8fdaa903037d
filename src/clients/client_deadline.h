// How long a client waits for the install engine: one bound for the whole
// exchange (connect, request, reply), so that an engine that accepts and
// never answers cannot hold a client, a screen program or the web server's
// CGI slot for ever.
//
// The bound is KDL_CLIENT_TIMEOUT seconds, 600 when it is unset or empty.
// Why 600: a command-line request is carried out on the engine's main
// thread, which serves one client at a time and gives each up to twice its
// -t limit (30 s to send, 30 s to take the reply); a page request tries the
// page-flow lock for 3 s, may first wait for the automation step in progress,
// and then runs its screen programs, which have no time limit of their own
// (a GET run stuck on a browser that keeps reloading is cancelled after
// about three 8-second rounds; a POST run is never cancelled). 600 s covers
// the bounded parts many times over and gives a screen that works in the
// foreground ten minutes, about twice what browsers wait for a page; longer work
// belongs in a background program (daemon-client --start).
#ifndef KDL_CLIENTS_CLIENT_DEADLINE_H_
#define KDL_CLIENTS_CLIENT_DEADLINE_H_

#include <poll.h>
#include <sys/time.h>
#include <time.h>

constexpr int kDefaultClientTimeoutSeconds = 600;
constexpr int kMaxClientTimeoutSeconds = 86400;

// The bound that KDL_CLIENT_TIMEOUT's value `text` asks for: the default when
// `text` is null or empty; the number for decimal digits alone with a value
// from 1 to kMaxClientTimeoutSeconds; 0 for anything else (a sign, a space, a
// unit, a fraction, 0, a value out of range), which callers refuse.
int parse_client_timeout(const char* text);

// A moment that far in the future, on the monotonic clock.
class client_deadline {
 public:
  explicit client_deadline(int seconds);

  int seconds() const { return seconds_; }
  bool passed() const { return remaining_ms() == 0; }
  // Milliseconds left, 0 once the moment has passed.
  int remaining_ms() const;
  // The time left, at least 1 ms while any is left (a zero SO_SNDTIMEO would
  // mean "no bound").
  struct timeval remaining_timeval() const;

  // Waits until `fd` reports one of `events` (or an error or hang-up, which
  // the next read or write then reports) and returns true; false when the
  // moment passes first or poll fails otherwise than by EINTR.
  bool wait_for(int fd, short events) const;

 private:
  int seconds_;
  struct timespec end_;
};

#endif  // KDL_CLIENTS_CLIENT_DEADLINE_H_
