// The engine's main loop: every connection is read as its bytes arrive, and
// each request is carried out once it is whole, so that no client, however
// slow, holds up the others.
#ifndef KDL_ENGINE_CLIENT_LOOP_H_
#define KDL_ENGINE_CLIENT_LOOP_H_

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer_policy.h"
#include "request_limits.h"
#include "unique_fd.h"

struct client_loop_settings {
  // How long a client may take to send its whole request, and again to
  // take its reply.
  int limit_seconds = 30;
  request_limits limits;
};

// Waits on the listening socket and every open connection together (one
// epoll set). A new connection is admitted or refused by its peer's user
// (peer_policy) and counted against that user's share: at most
// limits.connections_per_user open at once (the next is closed at accept,
// logged) and limits.buffered_bytes_per_user held in all (the connection
// that would go past it is dropped, logged, nothing of it done). What
// arrives is read into the connection's own buffer (request_reader); a
// request is carried out only once it is complete, on this thread, one at
// a time, in the order the requests completed. The requests that complete
// in one turn of the loop are carried out together, the checkpoint (if
// any of them changed what it holds) is written once, and only then do
// their replies leave, so a reply still means the change is on disk. A
// reply the client does not take at once is sent as it reads, within the
// limit. A request not complete within the limit is dropped with nothing
// of it done (logged); a refused peer's request is read for a second at
// most (kRefusedReadMs) and answered with one line. Page requests go to the
// page workers (client_dispatch.h). A turn lasts at most five seconds;
// after a turn in which a child ended (`child_ended` set by the signal
// handler, or a wait cut short by a signal), the daemon manager's reaper
// runs.
class client_loop {
 public:
  client_loop(int listen_fd, const peer_policy& policy, const client_loop_settings& settings,
              volatile sig_atomic_t* child_ended);
  ~client_loop();
  client_loop(const client_loop&) = delete;
  client_loop& operator=(const client_loop&) = delete;

  // Serves clients until one asks the engine to quit; the replies of the
  // requests carried out before it are sent before it returns, and every
  // other connection is reset, so that its client knows it was not served.
  void run();

 private:
  struct connection;
  struct user_share {
    size_t connections = 0;
    size_t buffered = 0;
  };
  using clock = std::chrono::steady_clock;

  void accept_new();
  void admit(unique_fd fd);
  // Reads what arrived on `conn`; true when its request is now complete.
  bool read_from(connection& conn);
  void write_pending(connection& conn);
  // Carries out `ready` in order, writes the checkpoint, sends the replies.
  void serve_ready(std::vector<connection*>& ready);
  void drop_expired(clock::time_point now);
  void close(connection& conn);
  void watch(connection& conn, unsigned events);
  int wait_ms(clock::time_point now) const;
  // At shutdown: sends what is left of the replies, resets the rest.
  void finish_replies();

  const int listen_fd_;
  const peer_policy& policy_;
  const client_loop_settings settings_;
  volatile sig_atomic_t* const child_ended_;
  unique_fd epoll_;
  bool accepting_ = true;
  bool quit_ = false;
  std::unordered_map<int, std::unique_ptr<connection>> connections_;
  std::unordered_map<uid_t, user_share> shares_;
};

#endif  // KDL_ENGINE_CLIENT_LOOP_H_
