#include "client_dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "checkpoint.h"
#include "client_connection.h"
#include "exchange_state.h"
#include "html_access_data.h"
#include "page_worker_pool.h"
#include "please_wait_page.h"
#include "request_reader.h"
#include "request_scanner.h"
#include "state_mgr.h"
#include "trace.h"
#include "unique_fd.h"

namespace {

using reply_clock = std::chrono::steady_clock;

// Whether the request carried out last changed what the checkpoint holds.
bool checkpoint_wanted = false;

void answer_unknown(std::string* reply) {
  TRACE(kTraceError, "Unknown Request (pid %ld)\n", client_pid);
  *reply += "Invalid/Unknown Client Request! (pid " + std::to_string(client_pid) + ")\n";
}

// Runs the page flow of `page` and writes the reply, on a page worker, so
// that the main thread can go on accepting clients meanwhile.
void answer_page(client_connection& page) {
  const int fd = page.fd.get();
  TRACE(kTraceConnection, "htmlaccess start (%d)\n", fd);
  std::string reply = state_engine->htmlaccess()->processRequest(page.request.get());
  write_reply(fd, reply, page.limit_ms);
  page.request.reset();
  TRACE(kTraceConnection, "htmlaccess finished (%d)\n", fd);
}

// Never destroyed: its workers wait on it for as long as the engine runs.
page_worker_pool& page_workers() {
  static page_worker_pool* pool = new page_worker_pool(
      answer_page, page_worker_pool::kDefaultWorkers, page_worker_pool::kDefaultWaiting);
  return *pool;
}

// What a page gets that no worker can take: the page of a busy page flow,
// which the browser asks for again after five seconds.
std::string busy_page() {
  const char* screen = state_engine->screen()->getCurr();
  return please_wait_page(screen != nullptr ? screen : "(none)");
}

enum class page_start { handed_over, not_a_page, no_descriptor, busy };

// Hands the page request, a duplicate of the connection and the client's
// usage ticket to a page worker, which then answers and counts the client
// finished. When no duplicate can be made, or every worker is busy and
// enough pages wait, or no worker thread can start, the ticket stays with
// `conn` and the caller answers.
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
  int start_error = 0;
  switch (page_workers().submit(page, &start_error)) {
    case page_worker_pool::submission::kTaken:
      return page_start::handed_over;
    case page_worker_pool::submission::kBusy:
      TRACE(kTraceLock, "Every page worker is busy and %zu pages wait: \"Please Wait\" sent\n",
            page_worker_pool::kDefaultWaiting);
      break;
    case page_worker_pool::submission::kNoThread:
      TRACE(kTraceError, "No page worker could start (%s): \"Please Wait\" sent\n",
            strerror(start_error));
      break;
  }
  conn.ticket = std::move(page->ticket);
  return page_start::busy;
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
// request moves the client's ticket to a page worker. Returns 1 for a quit
// request, the only one that stops the engine; 0 for every other exchange,
// whatever became of it.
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
  switch (interType) {
    case UNKNOWN:
      answer_unknown(reply);
      break;
    case HTML_ACCESS:
      switch (start_page_worker(conn, limit_ms)) {
        case page_start::handed_over:
          break;
        case page_start::busy:
          *reply += busy_page();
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
  return 0;
}

}  // namespace

bool write_reply(int fd, const std::string& text, int limit_ms) {
  const auto deadline = reply_clock::now() + std::chrono::milliseconds(limit_ms);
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

int serve_request(client_connection& conn, std::string& request, int client, int limit_seconds,
                  bool pages_only, const request_limits& limits, std::string* reply) {
  interType = UNKNOWN;
  client_pages_only = pages_only;
  client_refused = false;
  client_limits = limits;
  client_pid = 0;
  TRACE(kTraceFlow, "processClient %d\n", client);
  carry_out_request(request);
  int quit = answer(conn, limit_seconds * 1000, reply, client);
  checkpoint_wanted = !client_refused && (interType == SCREEN_ACCESS || interType == VAR_ACCESS);
  client_request.clear();
  client_pages_only = false;
  client_refused = false;
  return quit;
}

bool wants_checkpoint() { return checkpoint_wanted; }

int processClient(client_connection& conn, int limit_seconds, bool pages_only,
                  const request_limits& limits) {
  int client = clientNumber();
  // A peer served pages only has no use for more than a page request holds.
  const size_t max_bytes = pages_only ? limits.pages_request_bytes : limits.full_request_bytes;
  request_reader reader(max_bytes);
  request_end end = read_whole_request(conn.fd.get(), limit_seconds * 1000, &reader);
  if (end != request_end::complete) {
    log_dropped(end, client, limit_seconds, max_bytes, pages_only);
    return 0;
  }
  std::string reply;
  int quit = serve_request(conn, reader.bytes(), client, limit_seconds, pages_only, limits, &reply);
  // Kept before the client hears that its change was made.
  if (wants_checkpoint()) checkpoint_save();
  if (!reply.empty()) write_reply(conn.fd.get(), reply, limit_seconds * 1000);
  return quit;
}

void log_dropped(request_end end, int client, int limit_seconds, size_t max_bytes,
                 bool pages_only) {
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
}

std::string refusal_line(uid_t uid, pid_t pid) {
  TRACE(kTraceError, "Refused client: uid %d (pid %d) is not served\n", static_cast<int>(uid),
        static_cast<int>(pid));
  return "Access denied: the install engine does not serve uid " +
         std::to_string(static_cast<int>(uid)) + ".\n";
}
