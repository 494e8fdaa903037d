/*
 * Runs the engine's single-threaded client loop on one epoll set. run() registers the listening
 * socket; accept_new() and admit() turn each accepted descriptor into a connection in
 * connections_, keyed by its descriptor number and counted in shares_ under its peer's uid.
 * read_from() buffers input until a request is whole, serve_ready() carries out the whole ones in
 * a batch, saves the checkpoint once and hands each reply to write_pending(), and drop_expired()
 * ends connections past their deadline. Every removal goes through close(), which keeps shares_
 * equal to the open connections and their buffered bytes.
 */
#include "client_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checkpoint.h"
#include "client_connection.h"
#include "client_dispatch.h"
#include "request_reader.h"
#include "state_mgr.h"
#include "trace.h"
#include "usage_counter.h"

namespace {

// How long one wait of the loop lasts at most: the turn after which it
// looks again at what is due, even when nothing happened.
constexpr int kTurnMs = 5000;
// New connections taken in one turn at most, so that a flood of them
// cannot keep the loop from reading the others.
constexpr int kAcceptsPerTurn = 64;
// The epoll set is level-triggered, so descriptors beyond this many are reported again by the next
// wait.
constexpr int kEventsPerWait = 256;

}  // namespace

// Owned by connections_ through a unique_ptr; destroying it closes the descriptor.
struct client_loop::connection {
  // A pages peer is served with pages_only set; a refused peer only ever gets refusal_line().
  enum class peer { full, pages, refused };
  // reading lasts until the request is whole; replying is entered only when a send would block.
  enum class phase { reading, replying };

  connection(unique_fd fd, usage_ticket ticket, int client, uid_t user, pid_t process, peer kind,
             size_t max_bytes)
      : client(std::move(fd), std::move(ticket)),
        number(client),
        uid(user),
        pid(process),
        who(kind),
        reader(max_bytes) {}

  int fd() const { return client.fd.get(); }

  // Holds the descriptor and the usage ticket; the ticket is given back when this is destroyed,
  // unless a page worker took it.
  client_connection client;
  const int number;  // the client number of its log lines
  const uid_t uid;
  const pid_t pid;
  const peer who;
  request_reader reader;
  // Kept so that each update replaces this connection's part of share.buffered instead of adding
  // to it.
  size_t counted = 0;  // what of its user's share of memory it holds
  // First the read deadline set in admit(), then the reply deadline set by write_pending().
  clock::time_point deadline;
  phase state = phase::reading;
  std::string reply;
  // Bytes of reply already sent; write_pending() resumes here.
  size_t sent = 0;
};

client_loop::client_loop(int listen_fd, const peer_policy& policy,
                         const client_loop_settings& settings, volatile sig_atomic_t* child_ended)
    : listen_fd_(listen_fd),
      policy_(policy),
      settings_(settings),
      child_ended_(child_ended),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  // A failed epoll_create1 is only logged here.
  if (!epoll_) TRACE(kTraceError, "Unable to make the wait set: %s\n", strerror(errno));
}

client_loop::~client_loop() = default;

// Swaps the events waited on, so a connection waiting to send is not woken by more input.
void client_loop::watch(connection& conn, unsigned events) {
  struct epoll_event event = {};
  event.events = events;
  event.data.fd = conn.fd();
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd(), &event);
}

// Invalidates `conn`: callers must not touch it after the call.
void client_loop::close(connection& conn) {
  // Removed by hand: a page worker may hold a duplicate of the descriptor,
  // which would keep it in the set after the close.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.fd(), nullptr);
  user_share& share = shares_[conn.uid];
  share.buffered -= conn.counted;
  if (--share.connections == 0) shares_.erase(conn.uid);
  // Copied because erasing destroys the connection that holds the descriptor.
  const int number = conn.fd();
  TRACE(kTraceConnection, "close connection fd = %d\n", number);
  // Closes the descriptor and, unless a page worker took the ticket, counts
  // the client finished.
  connections_.erase(number);
  // Undoes the pause accept_new() sets on EMFILE or ENFILE; accepting_ turns true only if the
  // listening socket is back in the set.
  if (!accepting_) {
    // A descriptor is free again.
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = listen_fd_;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_fd_, &event) == 0) accepting_ = true;
  }
}

// A peer whose credentials cannot be read is still admitted, under uid -1 and as refused, so that
// it receives the refusal line.
void client_loop::admit(unique_fd fd) {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = 0;
  std::string err;
  connection::peer who = connection::peer::refused;
  if (!peer_policy::peer_credentials(fd.get(), &pid, &uid, &gid, &err)) {
    TRACE(kTraceError, "Refused client: %s\n", err.c_str());
    uid = static_cast<uid_t>(-1);
    pid = 0;
  } else {
    switch (policy_.admission_of(uid, gid)) {
      case peer_policy::admission::full:
        who = connection::peer::full;
        break;
      case peer_policy::admission::pages:
        who = connection::peer::pages;
        break;
      case peer_policy::admission::refused:
        break;
    }
  }
  // operator[] creates the entry, so both early returns erase it again when it holds no
  // connection.
  user_share& share = shares_[uid];
  if (share.connections >= settings_.limits.connections_per_user) {
    TRACE(kTraceError,
          "Connection of uid %d (pid %d) refused: that user already holds %zu open connections, "
          "the most one user may\n",
          static_cast<int>(uid), static_cast<int>(pid), share.connections);
    if (share.connections == 0) shares_.erase(uid);
    return;
  }
  const request_limits& limits = settings_.limits;
  // A refused peer is read only so that the close after its line does not reset it.
  size_t max_bytes = who == connection::peer::full    ? limits.full_request_bytes
                     : who == connection::peer::pages ? limits.pages_request_bytes
                                                      : kRefusedReadBytes;
  const int fd_number = fd.get();
  // Issued only after the per-user limit passed, so a connection closed for that limit never holds
  // a ticket.
  usage_ticket ticket = usage_ticket::issue();
  auto conn = std::make_unique<connection>(std::move(fd), std::move(ticket), clientNumber(), uid,
                                           pid, who, max_bytes);
  TRACE(kTraceConnection, "accept connection fd = %d\n", fd_number);
  // With the default limit of 30 s, a served peer gets 30000 ms to send its request; a refused one
  // gets kRefusedReadMs.
  conn->deadline = clock::now() + (who == connection::peer::refused
                                       ? std::chrono::milliseconds(kRefusedReadMs)
                                       : std::chrono::milliseconds(settings_.limit_seconds * 1000));
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = fd_number;
  // On failure `conn` is destroyed on return, closing the descriptor and giving the ticket back.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd_number, &event) != 0) {
    TRACE(kTraceError, "Unable to wait on connection fd %d: %s\n", fd_number, strerror(errno));
    if (share.connections == 0) shares_.erase(uid);
    return;
  }
  ++share.connections;
  connections_[fd_number] = std::move(conn);
}

// Takes at most kAcceptsPerTurn connections; what is left still wakes the next wait. Any failure
// ends this turn's accepting.
void client_loop::accept_new() {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    unique_fd fd(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) {
      admit(std::move(fd));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EMFILE || errno == ENFILE) {
      // Waiting on the listening socket would only wake the loop again at
      // once: it is left out until a connection closes (or the next turn).
      TRACE(kTraceError, "accept failed %d (%s): new connections wait\n", errno, strerror(errno));
      // An event mask of zero keeps the socket in the set but waits for nothing on it.
      struct epoll_event event = {};
      event.data.fd = listen_fd_;
      if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_fd_, &event) == 0) accepting_ = false;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      TRACE(kTraceConnection, "accept failed %d (%s)\n", errno, strerror(errno));
    }
    return;
  }
}

// Any result other than `more` counts as ready, including too_large for a refused peer, which is
// then answered.
bool client_loop::read_from(connection& conn) {
  request_reader::progress got = conn.reader.read_available(conn.fd());
  user_share& share = shares_[conn.uid];
  const size_t holds = conn.reader.buffered();
  // E.g. share 500, counted 100, now 300 buffered: the share becomes 700.
  share.buffered = share.buffered - conn.counted + holds;
  conn.counted = holds;
  const bool refused = conn.who == connection::peer::refused;
  if (got == request_reader::progress::too_large && !refused) {
    log_dropped(request_end::too_large, conn.number, settings_.limit_seconds,
                conn.who == connection::peer::pages ? settings_.limits.pages_request_bytes
                                                    : settings_.limits.full_request_bytes,
                conn.who == connection::peer::pages);
    close(conn);
    return false;
  }
  // Checked only while more is expected, so a request that just became whole is served even over
  // the budget.
  if (got == request_reader::progress::more &&
      share.buffered > settings_.limits.buffered_bytes_per_user) {
    TRACE(kTraceError,
          "Client %d (uid %d) dropped, nothing done: the unfinished requests of that user "
          "would hold over %zu bytes\n",
          conn.number, static_cast<int>(conn.uid), settings_.limits.buffered_bytes_per_user);
    close(conn);
    return false;
  }
  // A refused peer is answered once it has sent its request, or as much of
  // it as is read of one.
  return got != request_reader::progress::more;
}

// Closes the connection once the reply is out, after a send error, or at once for an empty reply,
// as after a quit or a page handed to a worker.
void client_loop::write_pending(connection& conn) {
  while (conn.sent < conn.reply.size()) {
    ssize_t n = send(conn.fd(), conn.reply.data() + conn.sent, conn.reply.size() - conn.sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (conn.state != connection::phase::replying) {
        conn.state = connection::phase::replying;
        // Set only on the first blocked send, so the whole rest must be taken within limit_seconds
        // of it.
        conn.deadline = clock::now() + std::chrono::seconds(settings_.limit_seconds);
        watch(conn, EPOLLOUT);
      }
      return;
    }
    TRACE(kTraceConnection, "Reply not sent (fd %d): %s\n", conn.fd(), strerror(errno));
    break;
  }
  close(conn);
}

// After quit_ is set, later requests of the batch are not carried out; their connections close
// with no reply.
void client_loop::serve_ready(std::vector<connection*>& ready) {
  if (ready.empty()) return;
  bool checkpoint = false;
  for (connection* conn : ready) {
    if (conn->who == connection::peer::refused) {
      conn->reply = refusal_line(conn->uid, conn->pid);
    } else if (!quit_) {
      const bool pages_only = conn->who == connection::peer::pages;
      quit_ =
          serve_request(conn->client, conn->reader.bytes(), conn->number, settings_.limit_seconds,
                        pages_only, settings_.limits, &conn->reply) != 0;
      // wants_checkpoint() reflects only the latest serve_request, so it is read after each one.
      checkpoint = checkpoint || wants_checkpoint();
    }
    // What it sent is no longer needed.
    std::string().swap(conn->reader.bytes());
    shares_[conn->uid].buffered -= conn->counted;
    conn->counted = 0;
  }
  // Kept before any of their clients hears that its change was made.
  if (checkpoint) checkpoint_save();
  // write_pending() may destroy the connection, so each pointer is used once and the list is
  // cleared afterwards.
  for (connection* conn : ready) write_pending(*conn);
  ready.clear();
}

void client_loop::drop_expired(clock::time_point now) {
  // Gathered first because close() erases from connections_, which would break this iteration.
  std::vector<connection*> expired;
  for (auto& entry : connections_)
    if (entry.second->deadline <= now) expired.push_back(entry.second.get());
  std::vector<connection*> refused;
  for (connection* conn : expired) {
    if (conn->state == connection::phase::replying) {
      TRACE(kTraceError, "Client (fd %d) did not take its reply in time: connection dropped\n",
            conn->fd());
      close(*conn);
    } else if (conn->who == connection::peer::refused) {
      refused.push_back(conn);
    } else {
      // max_bytes is only logged for too_large, so zero is passed.
      log_dropped(request_end::timed_out, conn->number, settings_.limit_seconds, 0, false);
      close(*conn);
    }
  }
  serve_ready(refused);
}

// Sleeps until the earliest deadline, at most kTurnMs. E.g. 1200.4 ms left truncates to 1200 and
// waits 1201; 3 ms overdue gives -2, clamped to 0.
int client_loop::wait_ms(clock::time_point now) const {
  auto next = now + std::chrono::milliseconds(kTurnMs);
  for (const auto& entry : connections_) next = std::min(next, entry.second->deadline);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // Rounded up: a wait that ends just before a deadline would only spin.
  return static_cast<int>(std::max<long long>(ms + 1, 0));
}

// Blocks on each unsent reply for the time left on its deadline; connections not replying get
// nothing more.
void client_loop::finish_replies() {
  for (auto& entry : connections_) {
    connection& conn = *entry.second;
    if (conn.state != connection::phase::replying) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(conn.deadline - clock::now());
    if (left.count() > 0)
      write_reply(conn.fd(), conn.reply.substr(conn.sent), static_cast<int>(left.count()));
  }
}

void client_loop::run() {
  // Taking new connections must never wait: the loop takes what is there.
  fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  struct epoll_event listen_event = {};
  listen_event.events = EPOLLIN;
  listen_event.data.fd = listen_fd_;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_fd_, &listen_event) != 0) {
    TRACE(kTraceError, "Unable to wait for clients: %s\n", strerror(errno));
    return;
  }
  std::vector<connection*> ready;
  struct epoll_event events[kEventsPerWait];
  while (!quit_) {
    TRACE(kTraceFlow, "Waiting on select.\n");
    int n = epoll_wait(epoll_.get(), events, kEventsPerWait, wait_ms(clock::now()));
    if (n > 0) {
      TRACE(kTraceFlow, "select hit.\n");
    } else if (n == 0) {
      TRACE(kTraceFlow, "select timeout.\n");
    } else if (errno == EINTR) {
      TRACE(kTraceFlow | kTraceShutdown, "pending signal? child_pending (%d)\n",
            static_cast<int>(*child_ended_));
      *child_ended_ = 1;
    } else {
      TRACE(kTraceError, "Wait for clients failed: %s\n", strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        accept_new();
        continue;
      }
      auto found = connections_.find(fd);
      // Its connection was closed earlier in this turn.
      if (found == connections_.end()) continue;
      connection& conn = *found->second;
      if (conn.state == connection::phase::replying) {
        write_pending(conn);
      } else if (read_from(conn)) {
        ready.push_back(&conn);
      }
    }
    // Served before expiry is checked, so a request completed this turn is carried out even past
    // its deadline.
    serve_ready(ready);
    drop_expired(clock::now());
    if (*child_ended_) {
      TRACE(kTraceDaemon, "Start the reaper...\n");
      *child_ended_ = 0;
      state_engine->daemon()->reaper();
    }
  }
  finish_replies();
  // Destroys the remaining connections, closing their descriptors.
  connections_.clear();
  shares_.clear();
}
