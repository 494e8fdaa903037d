#include "client_dispatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <string>

#include "checkpoint.h"
#include "exchange_state.h"
#include "html_access_data.h"
#include "protocol_lexer.h"
#include "state_mgr.h"
#include "trace.h"
#include "usage_counter.h"

namespace {

// A stream on a close-on-exec duplicate of `fd`, or null.
FILE* open_stream(int fd, const char* mode) {
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return nullptr;
  FILE* stream = fdopen(dup_fd, mode);
  if (stream == nullptr) close(dup_fd);
  return stream;
}

void write_text(FILE* out, const char* text) {
  if (out != nullptr) fputs(text, out);
}

void answer_unknown(FILE* out) {
  TRACE(kTraceError, "Unknown Request (pid %ld)\n", client_pid);
  if (out != nullptr) fprintf(out, "Invalid/Unknown Client Request! (pid %ld)\n", client_pid);
}

// What a page worker thread is handed: it owns all three.
struct htmaccdata {
  int fd;                    // the worker's own duplicate of the connection
  FILE* outs;                // write stream on a second duplicate, or null
  html_access_data* html;    // the page request
};

// The page worker: runs the page flow and writes the reply itself, so that
// the main thread can go on accepting clients meanwhile.
void* htmlaccess(void* indata) {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  TRACE(kTraceFlow, "Start htmlaccess thread\n");
  auto* record = static_cast<htmaccdata*>(indata);
  html_access_data* html = record->html;
  int fd = record->fd;
  FILE* outs = record->outs;
  delete record;
  TRACE(kTraceConnection, "htmlaccess start (%d)\n", fd);
  if (outs == nullptr) {
    TRACE(kTraceError, "Unable to fdopen fd %d -- %s (%d)\n", fd, strerror(errno), errno);
    close(fd);
    delete html;
    decCounter();
    return nullptr;
  }
  std::string reply = state_engine->htmlaccess()->processRequest(html);
  fputs(reply.c_str(), outs);
  fflush(outs);
  delete html;
  fclose(outs);
  close(fd);
  TRACE(kTraceConnection, "htmlaccess finished (%d)\n", fd);
  TRACE(kTraceFlow, "Exit thread\n");
  decCounter();
  return nullptr;
}

enum class page_start { handed_over, not_a_page, failed };

// Hands the page request and two duplicates of the connection to a detached
// worker thread, which then answers and counts the client finished.
page_start start_page_worker(int fd) {
  if (client_request.html() == nullptr) return page_start::not_a_page;
  auto* record = new htmaccdata{fcntl(fd, F_DUPFD_CLOEXEC, 0), nullptr, nullptr};
  record->outs = open_stream(fd, "w");
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    fprintf(stderr, "pthread_attr_init failed: rc (%d)\n", rc);
  } else {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) fprintf(stderr, "pthread_attr_setdetachstate failed: rc (%d) - ignored\n", rc);
    record->html = client_request.html();
    pthread_t thread;
    rc = pthread_create(&thread, &attr, htmlaccess, record);
    if (rc != 0) fprintf(stderr, "pthread_create failed: rc (%d)\n", rc);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    // The engine stops; the request stays with the slot, which releases it.
    if (record->outs != nullptr) fclose(record->outs);
    if (record->fd >= 0) close(record->fd);
    delete record;
    return page_start::failed;
  }
  TRACE(kTraceFlow, "Created thread\n");
  client_request.take_html();  // the worker owns it now
  return page_start::handed_over;
}

void answer_collected(FILE* out, const char* trace_format) {
  if (client_resp.empty()) return;
  TRACE(kTraceFlow, trace_format, client_resp.c_str());
  write_text(out, client_resp.c_str());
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
    default: return "DEFAULT";
  }
}

// Serves the exchange by its kind and counts the client finished, unless a
// page worker took it over. Returns 1 when the engine is to stop.
int answer(int fd, FILE* out, int client) {
  if (interType == QUIT) {
    TRACE(kTraceFlow, "Engine 'quit' called...\n");
    state_engine->enableAutomation(false);
    decCounter();
    return 1;
  }
  TRACE(kTraceFlow, "Client %d - %s\n", client, kind_name(interType));
  // Kept before the client hears that its change was made.
  if (interType == SCREEN_ACCESS || interType == VAR_ACCESS) checkpoint_save();
  int quit = 0;
  switch (interType) {
    case UNKNOWN:
      answer_unknown(out);
      break;
    case HTML_ACCESS:
      switch (start_page_worker(fd)) {
        case page_start::handed_over:
          return 0;
        case page_start::failed:
          quit = 1;
          break;
        case page_start::not_a_page:
          // A later "<client>" dropped the page request that set the kind.
          answer_unknown(out);
          break;
      }
      break;
    case SCREEN_ACCESS:
      answer_collected(out, "** %s\n");
      break;
    case VAR_ACCESS:
    case AUTOMATE:
    case DAEMON:
      answer_collected(out, "** client_resp = %s\n");
      break;
    default:
      break;
  }
  decCounter();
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

int processClient(int fd) {
  interType = UNKNOWN;
  FILE* in = open_stream(fd, "r");
  FILE* out = open_stream(fd, "w");
  client_pid = 0;
  int client = clientNumber();
  TRACE(kTraceFlow, "processClient %d\n", client);

  if (in != nullptr) {
    protocol_read_request(in);
    fclose(in);
  } else {
    TRACE(kTraceError, "Unable to open a read stream for client %d\n", client);
  }

  int quit = answer(fd, out, client);
  client_request.clear();
  if (out != nullptr) fclose(out);
  return quit;
}

void refuseClient(int fd, uid_t uid, pid_t pid) {
  TRACE(kTraceError, "Refused client: uid %d (pid %d) is not served\n", static_cast<int>(uid),
        static_cast<int>(pid));
  // Read the request first: closing a socket with unread data resets the
  // peer, which would then lose the refusal.
  struct timeval one_second = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second);
  std::string request;
  char buf[4096];
  while (request.size() < 65536 && !holds_closing_tag(request)) {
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
  decCounter();
}
