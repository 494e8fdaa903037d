// engine: the install engine. Listens on a Unix socket and serves its clients
// until one asks it to quit.
//
// Usage: engine [-l logfile] [-d] [-v] [-h] [-m mask] [-t seconds] [-a user|@group]
//               [-A user|@group] [-c checkpoint] [-s bytes] [-p bytes] [-e bytes]
//               [-n count] [-u count] [-b bytes]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checkpoint.h"
#include "client_loop.h"
#include "engine_socket.h"
#include "peer_policy.h"
#include "regular_file.h"
#include "request_limits.h"
#include "state_mgr.h"
#include "trace.h"
#include "unique_fd.h"
#include "usage_counter.h"

namespace {

const char kUsage[] =
    "Usage: engine [-l logfile] [-d] [-v] [-h] [-m mask] [-t seconds] [-a user|@group]\n"
    "              [-A user|@group] [-c checkpoint] [-s bytes] [-p bytes] [-e bytes]\n"
    "              [-n count] [-u count] [-b bytes]\n"
    "-d  Accepted and ignored\n"
    "-l  Write the trace log and standard error to this file\n"
    "-v  Version and copyright information\n"
    "-h  This help (also --help)\n"
    "-m  Trace mask, the sum of the log's bits (default 3, all 0x1ff)\n"
    "-t  Seconds a client may take to send a request, and again to read its reply (30)\n"
    "-a  Also serve this user (name or uid), or the group given as @group,\n"
    "    page requests only (the web server's account)\n"
    "-A  Also serve this user, or @group, every request\n"
    "-c  Keep a checkpoint in this file and resume from it at start\n"
    "-s  Largest request of a fully served client (default 256M; K, M and G suffixes)\n"
    "-p  Largest request of a client served pages only (default 65M)\n"
    "-e  Longest argument or environment value of a page request (default 8192)\n"
    "-n  Most arguments, and most environment entries, of a page request (default 64)\n"
    "-u  Most connections one user may hold open at once (default 256)\n"
    "-b  Most bytes the unfinished requests of one user may hold (default 512M)\n";

const char kBanner[] =
    "KDL install engine 1.0\n"
    "Copyright (C) 2026 the KDL host tools developers.\n"
    "Written by the KDL host tools team.\n";

volatile sig_atomic_t child_signal_pending = 0;
volatile sig_atomic_t pipe_signal_pending = 0;

void sigpipe(int) { pipe_signal_pending = 1; }
void sigchild(int) { child_signal_pending = 1; }

// Asked-for help goes to standard output; a usage error to standard error.
[[noreturn]] void usage(FILE* out, int status) {
  fputs(kUsage, out);
  exit(status);
}

// A usage error: what was wrong with which argument, then the usage.
[[noreturn]] void refuse_option(const char* what, const char* arg) {
  fprintf(stderr, "engine: %s %s\n", what, arg);
  usage(stderr, 1);
}

// The mask of -m: a number (decimal, 0x hex or 0 octal) within the log's bits.
int parse_trace_mask(const char* text) {
  char* end = nullptr;
  errno = 0;
  long mask = strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || mask < 0 || mask > 0x1ff) {
    fprintf(stderr, "engine: bad trace mask \"%s\" (a number from 0 to 0x1ff)\n", text);
    exit(1);
  }
  return static_cast<int>(mask);
}

// A descriptor that start-up finds closed would otherwise be taken by the
// socket or the log and later be replaced when the standard ones are set.
void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    unique_fd null_fd(open("/dev/null", O_RDWR));
    // Landing on `fd` itself, it fills the gap and stays.
    if (null_fd.get() == fd) null_fd.release();
    if (null_fd) dup2(null_fd.get(), fd);
  }
}

// No flags: an interrupted wait for a client must return, so that the loop
// runs the reaper at once.
void install_handler(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void install_signals() {
  install_handler(SIGPIPE, sigpipe);
  install_handler(SIGCHLD, sigchild);
  if (signal(SIGTSTP, SIG_IGN) == SIG_ERR) fputs("Warning: SIGTSTP won't be ignored!\n", stdout);
  if (signal(SIGINT, SIG_IGN) == SIG_ERR) fputs("Warning: SIGINT won't be ignored!\n", stdout);
}

struct options {
  const char* logfile = nullptr;
  // A client that stalls must not keep the others waiting for longer.
  int exchange_limit_seconds = 30;
  const char* checkpoint = nullptr;
  request_limits limits;
};

// A whole number of seconds from 1 to a day, or 0 when `text` is not one.
int parse_seconds(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 86400) return 0;
  return static_cast<int>(value);
}

// A whole number from `min` to `max`, with an optional K, M or G suffix
// (powers of 1024) when `suffixes`. Exits with a message naming `option`
// when `text` is not one.
size_t parse_amount(const char* option, const char* text, size_t min, size_t max, bool suffixes) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = text != nullptr ? strtoull(text, &end, 10) : 0;
  bool ok = text != nullptr && errno == 0 && end != text && text[0] != '-';
  if (ok && suffixes && *end != '\0' && end[1] == '\0') {
    int shift = *end == 'K' ? 10 : *end == 'M' ? 20 : *end == 'G' ? 30 : -1;
    ok = shift > 0 && value <= (max >> shift);
    value <<= shift > 0 ? shift : 0;
    ++end;
  }
  if (!ok || *end != '\0' || value < min || value > max) {
    fprintf(stderr, "engine: %s wants a number from %zu to %zu%s\n", option, min, max,
            suffixes ? " (K, M and G suffixes allowed)" : "");
    exit(1);
  }
  return static_cast<size_t>(value);
}

// The bounds of the limits' options: a request fits the scanner's int
// counts; a value fits what execve takes as one string.
constexpr size_t kMinRequestBytes = 4096;
constexpr size_t kMaxRequestBytes = size_t{1} << 30;
constexpr size_t kMaxValueBytes = 131072;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxConnections = 65536;
constexpr size_t kMaxBufferedBytes = size_t{64} << 30;

// Only arguments that begin with "-" count, and of those only the second
// character; the argument after -l, -m, -t, -a, -A, -c, -s, -p, -e, -n, -u or -b is
// theirs even when it begins with "-".
options parse_command_line(int argc, char** argv, peer_policy* policy) {
  options opts;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    if (strcmp(argv[i], "--help") == 0) usage(stdout, 0);
    switch (argv[i][1]) {
      case 'l':
        if (i + 1 < argc) opts.logfile = argv[++i];
        break;
      case 'c':
        if (i + 1 < argc) opts.checkpoint = argv[++i];
        break;
      case 'd':
        debug = 3;
        break;
      case 'v':
        fputs(kBanner, stdout);
        exit(0);
      case 'h':
        usage(stdout, 0);
      case 'm':
        if (i + 1 >= argc) refuse_option("no value after", argv[i]);
        debug = parse_trace_mask(argv[++i]);
        break;
      case 'a':
      case 'A':
        if (i + 1 < argc) {
          std::string err;
          const bool fully = argv[i][1] == 'A';
          const char* who = argv[++i];
          if (!(fully ? policy->admit_fully(who, &err) : policy->admit(who, &err))) {
            fprintf(stderr, "engine: cannot admit %s: %s\n", argv[i], err.c_str());
            exit(1);
          }
        }
        break;
      case 't':
        if (i + 1 >= argc || (opts.exchange_limit_seconds = parse_seconds(argv[++i])) == 0) {
          fprintf(stderr, "engine: -t wants a number of seconds from 1 to 86400\n");
          exit(1);
        }
        break;
      case 's':
      case 'p':
      case 'e':
      case 'n':
      case 'u':
      case 'b': {
        const char option[] = {'-', argv[i][1], '\0'};
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        request_limits& limits = opts.limits;
        if (option[1] == 's')
          limits.full_request_bytes =
              parse_amount(option, value, kMinRequestBytes, kMaxRequestBytes, true);
        else if (option[1] == 'p')
          limits.pages_request_bytes =
              parse_amount(option, value, kMinRequestBytes, kMaxRequestBytes, true);
        else if (option[1] == 'u')
          limits.connections_per_user = parse_amount(option, value, 1, kMaxConnections, false);
        else if (option[1] == 'b')
          limits.buffered_bytes_per_user =
              parse_amount(option, value, kMinRequestBytes, kMaxBufferedBytes, true);
        else if (option[1] == 'e')
          limits.page_value_bytes = parse_amount(option, value, 1, kMaxValueBytes, true);
        else
          limits.page_entries =
              static_cast<int>(parse_amount(option, value, 0, kMaxEntries, false));
        break;
      }
      default:
        refuse_option("unknown option", argv[i]);
    }
  }
  return opts;
}

// Claims the socket path and listens there, or exits: 3 when another engine
// serves the path or some other file is at it (neither is touched), 2 when
// the socket cannot be made.
void open_socket(engine_socket* listener, const char* path) {
  switch (listener->open(path)) {
    case engine_socket::claim::kListening:
      return;
    case engine_socket::claim::kServing:
      fprintf(stderr, "an engine is already serving %s\n", path);
      exit(3);
    case engine_socket::claim::kNotSocket:
      fprintf(stderr, "engine: %s exists and is not a socket; not replaced\n", path);
      exit(3);
    case engine_socket::claim::kUnusable:
      break;
  }
  printf("Unable to open the socket %s!\n\n", path);
  exit(2);
}

void open_log(const char* logfile) {
  unique_fd null_fd(open("/dev/null", O_RDWR));
  if (!null_fd) {
    fputs("Unable to open /dev/null!\n", stdout);
    exit(2);
  }
  // Only a regular file is taken, and never through a link: a FIFO would
  // hold the engine at start (or at its first line) for good, a device or a
  // link could send the log, with what clients typed, anywhere.
  char why[256];
  unique_fd log_fd(kdl_open_regular(logfile, O_WRONLY | O_CREAT | O_TRUNC, 0600, why, sizeof why));
  if (!log_fd) {
    printf("Unable to open %s\n", logfile);
    fflush(stdout);
    fprintf(stderr, "engine: log file %s: %s\n", logfile, why);
    exit(2);
  }
  // A log that was there before keeps its rights on open; it may hold what
  // clients sent, so it is made private here.
  fchmod(log_fd.get(), S_IRUSR | S_IWUSR);
  fflush(stdout);
  dup2(null_fd.get(), 0);
  dup2(log_fd.get(), 1);
  dup2(log_fd.get(), 2);
  // The copies on 0, 1 and 2 stay; an original that is one of them stays too.
  for (unique_fd* original : {&null_fd, &log_fd})
    if (original->get() <= 2) original->release();
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Every open connection is a descriptor: as many as the system lets the
// engine have.
void raise_descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Waits up to about ten seconds for clients still in service. Returns false
// when some are still running.
bool wait_for_clients() {
  for (int looks = 1;; ++looks) {
    int in_service = statCounter();
    if (in_service == 0) return true;
    TRACE(kTraceShutdown, "Process Counter = %d\n", in_service);
    if (looks > 10) {
      fputs("Timeout.  Ignoring lock and terminating!\n", stderr);
      return false;
    }
    sleep(1);
  }
}

// The socket file stays behind the engine, however it ends: the next engine
// replaces it, and until then clients find a refusing socket and retry.
void shut_down() {
  TRACE(kTraceShutdown, "Install engine exiting...\n");
  if (!wait_for_clients()) {
    // A page worker may still use the managers: kill the background programs
    // and end the process without destroying what that thread may touch.
    state_engine->daemon()->killRunning();
    TRACE(kTraceShutdown, "Engine exit.\n");
    fflush(stdout);
    _exit(0);
  }
  delete state_engine;
  state_engine = nullptr;
  TRACE(kTraceShutdown, "Engine exit.\n");
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors_open();
  install_signals();

  // Options come first: those that only print must not touch the socket.
  peer_policy policy(geteuid());
  options opts = parse_command_line(argc, argv, &policy);

  engine_socket listener;
  open_socket(&listener, kdl_socket_path());
  const int sock = listener.fd();
  if (opts.logfile != nullptr) open_log(opts.logfile);
  set_cloexec(1);
  set_cloexec(2);

  state_engine = new state_mgr();
  if (opts.checkpoint != nullptr) checkpoint_start(opts.checkpoint, state_engine);
  TRACE(kTraceConnection, "listening for connection (%d) -- accept\n", sock);
  set_cloexec(sock);

  raise_descriptor_limit();
  client_loop_settings settings;
  settings.limit_seconds = opts.exchange_limit_seconds;
  settings.limits = opts.limits;
  client_loop(sock, policy, settings, &child_signal_pending).run();
  shut_down();
  return 0;
}
