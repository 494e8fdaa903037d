#include "client_dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "checkpoint.h"
#include "client_connection.h"
#include "detached_thread.h"
#include "exchange_state.h"
#include "html_access_data.h"
#include "protocol_lexer.h"
#include "state_mgr.h"
#include "trace.h"
#include "unique_fd.h"

namespace {

using reply_clock = std::chrono::steady_clock;

// Writes `text` to the client, waiting for it to take the bytes until
// `deadline`; a client that stops reading is given up on (logged). Returns
// false when the reply did not go out whole.
bool write_reply(int fd, const std::string& text, reply_clock::time_point deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      TRACE(kTraceConnection, "Reply not sent (fd %d): %s\n", fd, strerror(errno));
      return false;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - reply_clock::now());
    if (left.count() <= 0) {
      TRACE(kTraceError, "Client (fd %d) did not take its reply in time: connection dropped\n", fd);
      return false;
    }
    struct pollfd pfd = {fd, POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
  }
  return true;
}

void answer_unknown(std::string* reply) {
  TRACE(kTraceError, "Unknown Request (pid %ld)\n", client_pid);
  *reply += "Invalid/Unknown Client Request! (pid " + std::to_string(client_pid) + ")\n";
}

using connection_ptr = std::unique_ptr<client_connection>;

// A page worker that has answered its page waits for the next one. Handing a
// page to a waiting worker wakes it; a thread created for each page would
// start behind everything else that is runnable on a busy machine.
class page_worker_pool {
 public:
  // True when a waiting worker will take `page`, which then moves into the
  // pool; false leaves it with the caller.
  bool hand_to_idle(connection_ptr& page) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_ <= pending_.size()) return false;
    pending_.push_back(std::move(page));
    ready_.notify_one();
    return true;
  }

  // Counts a worker that has written its reply as waiting, before it ends
  // the connection: the client may send its next page at once, and that
  // page must find this worker rather than start a thread. False when
  // another worker already waits (this one then ends), so that one worker
  // at most is kept.
  bool enlist() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_ > pending_.size()) return false;
    ++idle_;
    return true;
  }

  // The next page for an enlisted worker, waiting for as long as it takes.
  connection_ptr wait_for_page() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !pending_.empty(); });
    --idle_;
    connection_ptr page = std::move(pending_.front());
    pending_.pop_front();
    return page;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  size_t idle_ = 0;  // workers enlisted and not yet given a page
  std::deque<connection_ptr> pending_;
};

// Never destroyed: waiting workers may still use it while the engine exits.
page_worker_pool& page_workers() {
  static page_worker_pool* pool = new page_worker_pool;
  return *pool;
}

// Runs the page flow of `page` and writes the reply itself, so that the
// main thread can go on accepting clients meanwhile. Returns true when this
// worker waits for the next page. Destroying `page` at the end counts the
// client finished.
bool serve_page(connection_ptr page) {
  const int fd = page->fd.get();
  TRACE(kTraceConnection, "htmlaccess start (%d)\n", fd);
  std::string reply = state_engine->htmlaccess()->processRequest(page->request.get());
  write_reply(fd, reply, reply_clock::now() + std::chrono::milliseconds(page->limit_ms));
  page->request.reset();
  bool stays = page_workers().enlist();
  // The last duplicate of the connection: the client sees end of file.
  page->fd.reset();
  TRACE(kTraceConnection, "htmlaccess finished (%d)\n", fd);
  return stays;
}

// The page worker: serves its first page, then those handed to it while it
// waits. Owns the connection it is started with; starts with SIGCHLD
// blocked (start_detached_thread).
void* htmlaccess(void* indata) {
  connection_ptr page(static_cast<client_connection*>(indata));
  TRACE(kTraceFlow, "Start htmlaccess thread\n");
  while (serve_page(std::move(page))) page = page_workers().wait_for_page();
  TRACE(kTraceFlow, "Exit thread\n");
  return nullptr;
}

// Starts a detached worker thread on `page`, which is released into the
// thread and taken back when the thread cannot start. Returns 0 or the
// error code of the call that failed (reported on standard error).
int start_worker_thread(connection_ptr& page) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    fprintf(stderr, "pthread_attr_init failed: rc (%d)\n", rc);
    return rc;
  }
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) fprintf(stderr, "pthread_attr_setdetachstate failed: rc (%d) - ignored\n", rc);
  pthread_t thread;
  rc = start_detached_thread(&attr, htmlaccess, page, &thread);
  if (rc != 0) fprintf(stderr, "pthread_create failed: rc (%d)\n", rc);
  pthread_attr_destroy(&attr);
  return rc;
}

enum class page_start { handed_over, not_a_page, no_descriptor, failed };

// Hands the page request, a duplicate of the connection and the client's
// usage ticket to a page worker, which then answers and counts the client
// finished. When no duplicate can be made, the ticket stays with `conn`;
// when no thread can start, the page is taken back and gives it back here.
page_start start_page_worker(client_connection& conn, int limit_ms) {
  if (client_request.html() == nullptr) return page_start::not_a_page;
  unique_fd worker_fd(fcntl(conn.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!worker_fd) {
    TRACE(kTraceError, "Unable to duplicate fd %d -- %s (%d)\n", conn.fd.get(), strerror(errno),
          errno);
    return page_start::no_descriptor;
  }
  auto page = std::make_unique<client_connection>(std::move(worker_fd), std::move(conn.ticket));
  page->request.reset(client_request.take_html());
  page->limit_ms = limit_ms;
  if (page_workers().hand_to_idle(page)) {
    TRACE(kTraceFlow, "Handed to a waiting worker\n");
    return page_start::handed_over;
  }
  if (start_worker_thread(page) != 0) {
    // The engine stops; the page, taken back, closes its duplicate and
    // counts the client finished here.
    return page_start::failed;
  }
  TRACE(kTraceFlow, "Created thread\n");
  return page_start::handed_over;
}

void answer_collected(std::string* reply, const char* trace_format) {
  if (client_resp.empty()) return;
  TRACE(kTraceFlow, trace_format, client_resp.c_str());
  *reply += client_resp;
  client_resp.clear();
}

const char* kind_name(cinterface kind) {
  switch (kind) {
    case UNKNOWN: return "UNKNOWN";
    case HTML_ACCESS: return "HTML_ACCESS";
    case SCREEN_ACCESS: return "SCREEN_ACCESS";
    case VAR_ACCESS: return "VAR_ACCESS";
    case AUTOMATE: return "AUTOMATE";
    case DAEMON: return "DAEMON";
    case QUIT: return "QUIT";
    default: return "DEFAULT";
  }
}

void refuse_request(std::string* reply) {
  TRACE(kTraceError, "Refused request: client (pid %ld) is served page requests only, not %s\n",
        client_pid, kind_name(interType));
  *reply += "Access denied: the install engine serves this user page requests only.\n";
}

// Serves the exchange by its kind, collecting the reply in `reply`. A page
// request moves the client's ticket to a page worker. Returns 1 when the
// engine is to stop.
int answer(client_connection& conn, int limit_ms, std::string* reply, int client) {
  if (client_refused) {
    refuse_request(reply);
    return 0;
  }
  if (interType == QUIT) {
    TRACE(kTraceFlow, "Engine 'quit' called...\n");
    state_engine->enableAutomation(false);
    return 1;
  }
  TRACE(kTraceFlow, "Client %d - %s\n", client, kind_name(interType));
  // Kept before the client hears that its change was made.
  if (interType == SCREEN_ACCESS || interType == VAR_ACCESS) checkpoint_save();
  int quit = 0;
  switch (interType) {
    case UNKNOWN:
      answer_unknown(reply);
      break;
    case HTML_ACCESS:
      switch (start_page_worker(conn, limit_ms)) {
        case page_start::handed_over:
          return 0;
        case page_start::failed:
          quit = 1;
          break;
        case page_start::no_descriptor:
          break;  // no reply: the client sees the connection close
        case page_start::not_a_page:
          // A later "<client>" dropped the page request that set the kind.
          answer_unknown(reply);
          break;
      }
      break;
    case SCREEN_ACCESS:
      answer_collected(reply, "** %s\n");
      break;
    case VAR_ACCESS:
    case AUTOMATE:
    case DAEMON:
      answer_collected(reply, "** client_resp = %s\n");
      break;
    default:
      break;
  }
  return quit;
}

// True once `text` holds the closing client tag, in any letter case.
bool holds_closing_tag(const std::string& text) {
  static const std::string tag = "</client>";
  auto it = std::search(text.begin(), text.end(), tag.begin(), tag.end(),
                        [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

}  // namespace

int processClient(client_connection& conn, int limit_seconds, bool pages_only,
                  const request_limits& limits) {
  interType = UNKNOWN;
  client_pages_only = pages_only;
  client_refused = false;
  client_limits = limits;
  client_pid = 0;
  int client = clientNumber();
  TRACE(kTraceFlow, "processClient %d\n", client);
  int limit_ms = limit_seconds * 1000;

  // A peer served pages only has no use for more than a page request holds.
  const size_t max_bytes = pages_only ? limits.pages_request_bytes : limits.full_request_bytes;
  request_end end = protocol_read_request(conn.fd.get(), limit_ms, max_bytes);
  if (end != request_end::complete) {
    if (end == request_end::timed_out) {
      TRACE(kTraceError,
            "Client %d sent no complete request within %d s: connection dropped, nothing done\n",
            client, limit_seconds);
    } else {
      TRACE(kTraceError,
            "Client %d sent a request over %zu bytes (the limit of a peer served %s): "
            "connection dropped, nothing done\n",
            client, max_bytes, pages_only ? "pages only" : "fully");
    }
    client_request.clear();
    client_resp.clear();
    return 0;
  }

  std::string reply;
  int quit = answer(conn, limit_ms, &reply, client);
  client_request.clear();
  client_pages_only = false;
  client_refused = false;
  if (!reply.empty())
    write_reply(conn.fd.get(), reply, reply_clock::now() + std::chrono::milliseconds(limit_ms));
  return quit;
}

void refuseClient(int fd, uid_t uid, pid_t pid) {
  TRACE(kTraceError, "Refused client: uid %d (pid %d) is not served\n", static_cast<int>(uid),
        static_cast<int>(pid));
  // Read the request first: closing a socket with unread data resets the
  // peer, which would then lose the refusal. A second in all is enough for
  // a client that sends its request at once.
  auto deadline = reply_clock::now() + std::chrono::seconds(1);
  std::string request;
  char buf[4096];
  while (request.size() < 65536 && !holds_closing_tag(request)) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - reply_clock::now());
    struct pollfd pfd = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, n);
  }
  char line[160];
  int len = snprintf(line, sizeof line,
                     "Access denied: the install engine does not serve uid %d.\n",
                     static_cast<int>(uid));
  ssize_t ignored = write(fd, line, len);
  (void)ignored;
}
