#include "client_dispatch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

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

// The page flow is not part of this build yet: a page request is read in
// full, answered with a plain-text notice and released.
void answer_page_request(FILE* out) {
  html_access_data* request = client_request.take_html();
  if (request == nullptr) {
    // A later "<client>" dropped the page request that set the kind.
    answer_unknown(out);
    return;
  }
  write_text(out, "Content-type: text/plain\n\nNo page flow in this build\n");
  delete request;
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

// Serves the exchange by its kind. Returns 1 for a quit request.
int answer(FILE* out, int client) {
  if (interType == QUIT) {
    TRACE(kTraceFlow, "Engine 'quit' called...\n");
    state_engine->enableAutomation(false);
    return 1;
  }
  TRACE(kTraceFlow, "Client %d - %s\n", client, kind_name(interType));
  switch (interType) {
    case UNKNOWN:
      answer_unknown(out);
      break;
    case HTML_ACCESS:
      answer_page_request(out);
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
  return 0;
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

  int quit = answer(out, client);
  client_request.clear();
  decCounter();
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
