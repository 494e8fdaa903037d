#include "engine_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client_deadline.h"
#include "engine_peer.h"
#include "unique_fd.h"

extern char** environ;

volatile sig_atomic_t got_sigpipe = 0;

namespace {

constexpr char kDefaultSocketPath[] = "/tmp/kdl-installer";
constexpr int kMaxConnectRetries = 10;  // after the first attempt
constexpr long kConnectPauseMs = 250;
constexpr size_t kReplyChunk = 1023;
constexpr size_t kDateBufferSize = 256;
constexpr char kShutdownMessage[] =
    "Install Engine has unexpectedly shutdown the socket.  Retrying...\n\n";

void pause_ms(long ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Runs the date command straight through posix_spawn: the command line is
// fixed, so a shell would add nothing but a second program that reads the
// (possibly outside-controlled, for the CGI gateway) environment. Returns
// the number of bytes left in `buf` after dropping the last one read (the
// newline); 0 when the command could not be run or printed nothing.
size_t run_date_command(char* buf, size_t size) {
  unique_pipe date_out;
  if (!date_out.open(O_CLOEXEC)) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, date_out.write_end.get(), STDOUT_FILENO);
  char arg0[] = "/bin/date";
  char arg1[] = "-u";
  char arg2[] = "+%a, %d %b %Y %H:%M:%S %Z";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, arg0, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  date_out.write_end.reset();

  size_t got = 0;
  while (spawned == 0 && got < size) {
    ssize_t n = read(date_out.read_end.get(), buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  date_out.read_end.reset();
  if (spawned == 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return got > 0 ? got - 1 : 0;
}

// The request as one piece, so that it goes out in one write: a stream left
// with unwritten bytes after a failure would write (and fail, and raise
// SIGPIPE) once more when closed.
std::string frame_request(const char* body, size_t body_len) {
  char ppid[48];
  snprintf(ppid, sizeof ppid, "<PPID>%ld</PPID>\n", static_cast<long>(getppid()));
  std::string frame = ppid;
  frame += "<client>\n";
  frame.append(body, body_len);
  frame += "</client>\n";
  return frame;
}

enum class send_result { sent, dropped, timed_out };

// Writes the whole request by the deadline. A write the engine's end of the
// connection no longer takes raises SIGPIPE (held back by the caller) and is
// `dropped`.
send_result send_request(int fd, const std::string& frame, const client_deadline& deadline) {
  size_t done = 0;
  while (done < frame.size()) {
    if (!deadline.wait_for(fd, POLLOUT)) return send_result::timed_out;
    ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return send_result::dropped;
    done += static_cast<size_t>(n);
  }
  return send_result::sent;
}

// The engine refuses a peer it does not serve (or a request it does not
// serve for that peer) with one line beginning so, then closes without
// reading the rest of a large request.
constexpr char kRefusal[] = "Access denied";

// After a request could not be written whole: what the engine wrote before it
// closed, when that is a refusal. Sending the request again would be refused
// again, for ever.
bool is_refusal(const std::string& reply) {
  return reply.compare(0, sizeof kRefusal - 1, kRefusal) == 0;
}

enum class reply_end { end_of_file, read_error, timed_out };

// Reads what the engine writes until it closes the connection, in pieces of
// up to kReplyChunk bytes, or until the deadline. A read error other than
// EINTR ends the reply (*err says which).
reply_end receive_reply(int fd, const client_deadline& deadline, std::string* reply, int* err) {
  char buf[kReplyChunk];
  for (;;) {
    if (!deadline.wait_for(fd, POLLIN)) return reply_end::timed_out;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      reply->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return reply_end::end_of_file;
    if (errno == EAGAIN) continue;
    *err = errno;
    if (*err == EINTR) {
      fprintf(stderr, "read warning: (%d) %s\n", *err, strerror(*err));
      continue;
    }
    return reply_end::read_error;
  }
}

bool read_refusal(int fd, const client_deadline& deadline, std::string* reply) {
  int ignored = 0;
  receive_reply(fd, deadline, reply, &ignored);
  return is_refusal(*reply);
}

// A reply that says the request failed goes where failures go, and the
// program ends with the failure status: a script capturing the output must
// not take it for an answer.
[[noreturn]] void report_failed_reply(const std::string& reply) {
  // The reply is text: what follows a NUL byte is not printed.
  if (error_page_on_stdout) printf("%s\n", reply.c_str());
  fflush(stdout);
  fprintf(stderr, "%s\n", reply.c_str());
  exit(255);
}

void print_error_page(const char* msg, int code, int err, const char* text);

// Ends the program with the failure status and `msg` as the one line on
// standard error (html-gateway also prints the error page for the browser).
[[noreturn]] void fail_exchange(const std::string& msg) {
  signal(SIGPIPE, SIG_IGN);
  if (error_page_on_stdout) print_error_page(msg.c_str(), 0, 0, "");
  fflush(stdout);
  fprintf(stderr, "%s\n", msg.c_str());
  exit(255);
}

[[noreturn]] void report_timeout(int seconds) {
  fail_exchange("The installer engine did not answer within " + std::to_string(seconds) +
                (seconds == 1 ? " second" : " seconds") + " (KDL_CLIENT_TIMEOUT).");
}

constexpr char kEngineEnded[] =
    "The installer engine ended before answering; the request may not have been carried out.";

// The bound of KDL_CLIENT_TIMEOUT; a value that is not one is refused before
// anything is sent, rather than taken for some other bound.
int client_timeout_or_exit() {
  const char* text = getenv("KDL_CLIENT_TIMEOUT");
  int seconds = parse_client_timeout(text);
  if (seconds == 0) {
    fail_exchange(std::string("KDL_CLIENT_TIMEOUT=\"") + text +
                  "\" is not a whole number of seconds from 1 to " +
                  std::to_string(kMaxClientTimeoutSeconds) + "; nothing was sent to the engine.");
  }
  return seconds;
}

// Connects as serv_connect does, each connect bounded by `deadline`: a
// connect waits while the engine's queue of connections not yet accepted is
// full, and gives up with EAGAIN when the time is out.
int connect_until(const char* src, const client_deadline& deadline) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  size_t len = strlen(src);
  if (len >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -3;
  }
  memcpy(addr.sun_path, src, len);

  int attempts = 0;
  for (;;) {
    struct timeval left = deadline.remaining_timeval();
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &left, sizeof left);
    if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
      return fd.release();
    }
    int err = errno;
    ++attempts;
    fd.reset();
    // An engine that refuses is starting up or busy: give it about 2.5 s.
    if ((err == ECONNREFUSED || err == EADDRINUSE) && attempts <= kMaxConnectRetries) {
      fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd) return -1;
      pause_ms(kConnectPauseMs);
      continue;
    }
    errno = err;
    return -(attempts + 2);
  }
}

// Reads the reply and prints it as getResponse says, and tells a reply from
// an engine that ended: the end of file of a dead engine looks like the end
// of an empty reply.
int take_reply(int fd, const client_deadline& deadline, const engine_peer& engine) {
  std::string reply;
  int err = 0;
  reply_end end = receive_reply(fd, deadline, &reply, &err);
  if (end == reply_end::timed_out) report_timeout(deadline.seconds());
  if (end == reply_end::read_error) {
    fprintf(stderr, "read error: (%d) %s\n", err, strerror(err));
    if (reply.empty()) return err;
  }
  // Looked at straight after the end of the connection: an engine that
  // closed it itself is still running then, and one that died was marked
  // exiting before its descriptors were closed.
  if (engine.now() == engine_peer::state::ended) fail_exchange(kEngineEnded);
  bool seen = !reply.empty();
  if (seen && (any_reply_is_failure || is_refusal(reply))) report_failed_reply(reply);
  // The reply is text: what follows a NUL byte is not printed.
  if (seen && got_sigpipe == 0) printf("%s\n", reply.c_str());
  return 0;
}

// A stream of its own over a duplicate of `fd`, so that the reading and the
// writing stream each close their own descriptor. Null (errno set) when the
// duplicate or the stream cannot be made.
unique_file stream_on_copy(int fd, const char* mode) {
  unique_fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return nullptr;
  unique_file stream(fdopen(copy.get(), mode));
  if (stream) copy.release();
  return stream;
}

bool is_global_tag(const char* item) {
  return strcasecmp(item, "<PPID>") == 0 || strcasecmp(item, "<client>") == 0 ||
         strcasecmp(item, "</client>") == 0;
}

}  // namespace

const char* installer_socket_path(void) {
  const char* path = getenv("KDL_INSTALLER_SOCKET");
  return path != nullptr && *path != '\0' ? path : kDefaultSocketPath;
}

int serv_connect(const char* src) {
  int seconds = parse_client_timeout(getenv("KDL_CLIENT_TIMEOUT"));
  return connect_until(src, client_deadline(seconds > 0 ? seconds : kDefaultClientTimeoutSeconds));
}

int getResponse(FILE* in) {
  const int fd = fileno(in);
  const engine_peer engine(fd);
  return take_reply(fd, client_deadline(client_timeout_or_exit()), engine);
}

int format_expires_date(time_t when, char* buf, size_t size) {
  struct tm utc;
  if (size > 0) buf[0] = '\0';
  if (gmtime_r(&when, &utc) == nullptr) return -1;
  // The program never sets a locale, so the names are the date command's
  // English ones; "UTC" is what the command prints for %Z under -u.
  if (strftime(buf, size, "%a, %d %b %Y %H:%M:%S UTC", &utc) == 0) {
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  return 0;
}

namespace {

// The plain-text page a browser shows for a failure.
void print_error_page(const char* msg, int code, int err, const char* text) {
  char date[kDateBufferSize];
  size_t len = run_date_command(date, sizeof date - 1);
  date[len] = '\0';
  if (len == 0) format_expires_date(time(nullptr), date, sizeof date);

  printf("Content-type: text/plain\n");
  printf("Expires: %s\n", date);
  printf("\n");
  printf("%s\n\n", msg);
  if (code != 0 && err != 0) {
    printf("Error Code - %ld (%ld - %s)\n", static_cast<long>(code), static_cast<long>(err), text);
  }
}

}  // namespace

bool error_page_on_stdout = false;
bool any_reply_is_failure = false;

void printerror(const char* msg, int code, int err) {
  // The program ends here with its failure status, whether or not anybody
  // still reads what it reports.
  signal(SIGPIPE, SIG_IGN);
  const char* text = strerror(err);
  if (error_page_on_stdout) print_error_page(msg, code, err, text);
  fprintf(stderr, "%s\n", msg);
  fprintf(stderr, "Error Code - %ld (%ld - %s)\n\n", static_cast<long>(code),
          static_cast<long>(err), text);
  exit(255);
}

void sigpipe(int) {
  // write, sleep and sigaction are async-signal-safe; stdio is not. When
  // standard error is itself a pipe nobody reads, the message raises SIGPIPE
  // again; ignored for that one write (the handler runs with SA_NODEFER, so
  // the signal is not held back until it returns), it cannot bring the
  // handler back for ever, and the caller goes on to its failure status.
  struct sigaction ignore, saved;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved);
  ssize_t ignored = write(STDERR_FILENO, kShutdownMessage, sizeof kShutdownMessage - 1);
  (void)ignored;
  sigaction(SIGPIPE, &saved, nullptr);
  sleep(1);
  got_sigpipe = got_sigpipe + 1;
}

void run_exchange(const char* connect_msg, const char* body, size_t body_len) {
  const int timeout = client_timeout_or_exit();
  const std::string frame = frame_request(body, body_len);
  struct sigaction on_pipe;
  memset(&on_pipe, 0, sizeof on_pipe);
  on_pipe.sa_handler = sigpipe;
  on_pipe.sa_flags = SA_NODEFER;
  sigemptyset(&on_pipe.sa_mask);
  struct sigaction by_default = on_pipe;
  by_default.sa_handler = SIG_DFL;

  for (;;) {
    sigaction(SIGPIPE, &on_pipe, nullptr);
    got_sigpipe = 0;
    const client_deadline deadline(timeout);

    int connected = connect_until(installer_socket_path(), deadline);
    if (connected < 0 && errno == EAGAIN) report_timeout(timeout);
    if (connected < 0) printerror(connect_msg, connected, errno);
    unique_fd fd(connected);
    const engine_peer engine(fd.get());
    unique_file out = stream_on_copy(fd.get(), "w");
    if (!out) printerror("Unable to open 'w' filestream on socket.\n", fd.get(), errno);
    unique_file in = stream_on_copy(fd.get(), "r");
    if (!in) printerror("Unable to open 'r' filestream on socket.\n", fd.get(), errno);
    fd.reset();

    // A SIGPIPE while writing is held back until a refusal has been looked
    // for: its handler announces a retry.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, &before);
    const send_result sent = send_request(fileno(out.get()), frame, deadline);
    out.reset();
    if (sent == send_result::timed_out) report_timeout(timeout);
    const bool dropped = sent == send_result::dropped;
    std::string refusal;
    if (dropped && read_refusal(fileno(in.get()), deadline, &refusal)) report_failed_reply(refusal);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // A peer that closes with our bytes still unread makes the kernel report
    // ECONNRESET instead of raising SIGPIPE; the request is lost all the same.
    if (dropped && got_sigpipe == 0) sigpipe(SIGPIPE);
    // From here on a SIGPIPE can only come from standard output (a reader
    // that went away); restarting the exchange for it would repeat the
    // request, endlessly when the reply is large.
    sigaction(SIGPIPE, &by_default, nullptr);

    // A connection dropped while the request was written holds no reply,
    // only a reset that would be reported as a read error.
    int lost = dropped ? 0 : take_reply(fileno(in.get()), deadline, engine);
    in.reset();
    // An engine that went away without a word did not carry the request
    // out; saying nothing and exiting 0 would report that as success.
    if (lost != 0)
      printerror("The installer engine closed the connection without answering.", 0, lost);
    if (got_sigpipe == 0) exit(0);
  }
}

const char* item_line_fault(const char* item, const char* closing_tag) {
  if (strchr(item, '\n') != nullptr) return "holds a line feed";
  if (*item == '\0') return "is empty";
  if (strcasecmp(item, closing_tag) == 0 || is_global_tag(item)) {
    return "would be read as a protocol tag";
  }
  return nullptr;
}

const char* put_name_fault(const char* name) {
  if (strchr(name, '\n') != nullptr) return "holds a line feed";
  if (*name == '\0') return "is empty";
  if (strchr(name, '=') != nullptr) return "holds \"=\"";
  return nullptr;
}

void report_refused_item(const char* prog, const char* item, const char* why) {
  std::string shown;
  for (const char* p = item; *p != '\0'; ++p) {
    if (*p == '\n') {
      shown += "\\n";
    } else {
      shown += *p;
    }
  }
  fprintf(stderr, "%s: argument \"%s\" %s; nothing was sent to the engine\n", prog, shown.c_str(),
          why);
}
