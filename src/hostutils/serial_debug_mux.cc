// serial-debug-mux: splits a board's single serial line, which carries both
// its console and the packets of its debugger stub, onto two
// pseudo-terminals: one for a terminal program, one for the debugger.
//
//   serial-debug-mux [-p port] [-b rate] [-d] [-h]
//
// Packets and acknowledgements from the target go to the debugger, all other
// target output to the console; whatever either side writes goes to the
// target. Runs until killed, a fatal error, or the serial line's far end
// going away.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

#include "gdb_packet.h"
#include "kdl_io.h"
#include "unique_fd.h"

namespace {

// What -h prints; its option lines are also the heart of --help.
const char kUsage[] =
    "Usage:\n"
    "\t-d\tEnable debug\n"
    "\t-p port\tSerial port to use.\n"
    "\t-b rate\tSet the baud rate.\n"
    "\t-h\tPrint this message.\n";
const char kHelpIntro[] =
    "serial-debug-mux: puts a board's serial line, which carries both its console\n"
    "and its debugger stub's packets, on two pseudo-terminals, one for a terminal\n"
    "program and one for the debugger, and prints their names.\n"
    "\n"
    "usage: serial-debug-mux [-p port] [-b rate] [-d] [-h]\n";
const char kHelpDefaults[] =
    "Defaults: -p /dev/ttyS0, -b 9600 (also 19200, 38400, 57600, 115200, 230400),\n"
    "8 data bits, no parity, one stop bit; -d traces every byte on standard error.\n";

const size_t kPortMax = 512;
// A packet whose next byte is later than this is taken for console text
// that happened to contain "$".
const int kPacketWaitMs = 70;
// Console output that the terminal program has not read waits here, up to
// this much; beyond it the oldest is dropped, so that the target and the
// debugger never wait for the console.
const size_t kConsoleBacklog = 64 * 1024;
// While no debugger has its pseudo-terminal open, the wait wakes this often
// to see whether one has opened it (the master's hang-up cannot be waited
// for to end).
const int kDebuggerGoneTickMs = 20;

struct line_speed {
  long rate;
  speed_t speed;
};
const line_speed kSpeeds[] = {{9600, B9600},   {19200, B19200},   {38400, B38400},
                              {57600, B57600}, {115200, B115200}, {230400, B230400}};

struct options {
  char port[kPortMax + 1] = "/dev/ttyS0";
  long new_baudrate = 9600;
  speed_t speed = B9600;
  bool debug = false;
};

// Console output on its way to the terminal program: a ring of
// kConsoleBacklog bytes that drops its oldest bytes when full.
struct console_queue {
  unsigned char bytes[kConsoleBacklog];
  size_t head = 0;  // index of the oldest byte
  size_t size = 0;
  unsigned long long dropped = 0;  // since the last report on standard error
};

struct mux {
  const char* port = nullptr;
  unique_fd serial_fd;
  unique_fd cons_master;
  unique_fd debug_master;
  // The mux's own opening of the debugger slave, held until a debugger has
  // spoken: before that, the master would read as an error.
  unique_fd debug_slave;
  char debug_name[64] = "";
  bool debug = false;
  bool debugger_attached = false;  // the debugger has sent something; never cleared
  bool ack_pending = false;        // the debugger sent a byte the target has not acknowledged
  bool debugger_gone = false;      // a debugger hung up and no other has opened the slave since
  console_queue* console = nullptr;
};

// Trace labels, padded so that the arrows line up.
const char kSerial[] = "serial  ";
const char kConsole[] = "console ";
const char kDebugger[] = "debugger";

[[noreturn]] void die(const char* prefix) {
  perror(prefix);
  exit(1);
}

// Only a whole decimal number from the table is a rate.
bool find_speed(const char* text, options* opts) {
  char* end = nullptr;
  errno = 0;
  long rate = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0) return false;
  for (const line_speed& s : kSpeeds) {
    if (s.rate == rate) {
      opts->new_baudrate = rate;
      opts->speed = s.speed;
      return true;
    }
  }
  return false;
}

// A usage error: what was wrong, naming the option, then the usage.
[[noreturn]] void refuse_option(int argc, char** argv, int c) {
  if (c == ':') {
    fprintf(stderr, "serial-debug-mux: no value after -%c\n", optopt);
  } else {
    // getopt takes "--name" for the option letter "-": name it whole.
    const char* whole = nullptr;
    for (int i = 1; i < argc && optopt == '-' && whole == nullptr; ++i)
      if (strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0') whole = argv[i];
    if (whole != nullptr)
      fprintf(stderr, "serial-debug-mux: unknown option %s\n", whole);
    else
      fprintf(stderr, "serial-debug-mux: unknown option -%c\n", optopt);
  }
  fputs(kUsage, stderr);
  exit(1);
}

options parse_options(int argc, char** argv) {
  options opts;
  opterr = 0;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("%s%s%s", kHelpIntro, kUsage + strlen("Usage:\n"), kHelpDefaults);
    exit(0);
  }
  int c;
  while ((c = getopt(argc, argv, ":p:b:dh")) != -1) {
    switch (c) {
      case 'p':
        if (strlen(optarg) > kPortMax) {
          fputs("Path length for serial port too long!\n", stderr);
          exit(1);
        }
        strcpy(opts.port, optarg);
        break;
      case 'b':
        if (!find_speed(optarg, &opts)) {
          fputs("Invalid baud rate given.\n", stderr);
          exit(1);
        }
        break;
      case 'd':
        opts.debug = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        exit(0);
      default:
        refuse_option(argc, argv, c);
    }
  }
  return opts;
}

// Raw 8N1 at `speed`, modem lines ignored, breaks ignored.
void configure_serial(int fd, speed_t speed) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) die("tcgetattr");
  tio.c_iflag = IGNBRK;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 5;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) die("tcsetattr");
}

// Creates a pseudo-terminal and returns its master; its slave name goes to
// `name` and the mux's own opening of the slave to *slave.
//
// The slave is opened here too and set raw, because a fresh pseudo-terminal
// echoes: until a client set its own mode, every byte of target output would
// come straight back and be sent to the target as typed input. The caller
// keeps it open as long as no client may have it open: once the last client
// closes a slave its master reads as an error until the slave is opened
// again.
unique_fd open_pty(char* name, size_t name_size, unique_fd* slave_out) {
  unique_fd master(open("/dev/ptmx", O_RDWR | O_NOCTTY));
  if (!master) die("open of /dev/ptmx");
  if (grantpt(master.get()) != 0) die("grantpt");
  if (unlockpt(master.get()) != 0) die("unlockpt");
  if (ptsname_r(master.get(), name, name_size) != 0) die("ptsname");
  unique_fd slave(open(name, O_RDWR | O_NOCTTY));
  if (!slave) {
    char prefix[64 + 16];
    snprintf(prefix, sizeof prefix, "open of %s", name);
    die(prefix);
  }
  struct termios tio;
  if (tcgetattr(slave.get(), &tio) != 0) die("tcgetattr");
  cfmakeraw(&tio);
  if (tcsetattr(slave.get(), TCSANOW, &tio) != 0) die("tcsetattr");
  *slave_out = std::move(slave);
  return master;
}

void trace_byte(const mux& m, const char* label, const char* arrow, unsigned char b) {
  if (m.debug) fprintf(stderr, "%s %s %c\n", label, arrow, b);
}

enum read_result { kGotByte, kNoByte, kEnded };

// kEnded when the other end has gone away: end of file, or the error a
// terminal gives once it has been hung up.
read_result read_byte(int fd, unsigned char* b) {
  ssize_t n;
  do {
    n = read(fd, b, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return kGotByte;
  if (n == 0 || errno == EIO) return kEnded;
  return kNoByte;
}

// Reads one byte of the serial line; ends the program when the line's far
// end has gone away, since nothing would ever come again (a line that
// comes back is for the user to restart us on).
bool read_serial_byte(const mux& m, unsigned char* b) {
  errno = 0;
  read_result r = read_byte(m.serial_fd.get(), b);
  if (r == kEnded) {
    fprintf(stderr, "read of %s: %s\n", m.port,
            errno == 0 ? "the far end has closed the line" : strerror(errno));
    exit(1);
  }
  return r == kGotByte;
}

void report_dropped(console_queue* q) {
  fprintf(stderr, "console: %llu bytes dropped, nobody read them\n", q->dropped);
  q->dropped = 0;
}

// Queues console output, dropping the oldest beyond the backlog. Drops are
// reported once the console reads again, and after every further backlog's
// worth for a console that nobody reads.
void queue_console(mux& m, const unsigned char* data, size_t len) {
  console_queue* q = m.console;
  for (size_t i = 0; i < len; ++i) {
    if (q->size == kConsoleBacklog) {
      q->head = (q->head + 1) % kConsoleBacklog;
      --q->size;
      if (++q->dropped == kConsoleBacklog) report_dropped(q);
    }
    q->bytes[(q->head + q->size) % kConsoleBacklog] = data[i];
    ++q->size;
  }
}

// Writes what the console takes without waiting.
void flush_console(mux& m) {
  console_queue* q = m.console;
  while (q->size > 0) {
    size_t run = q->size;
    if (q->head + run > kConsoleBacklog) run = kConsoleBacklog - q->head;
    ssize_t n = write(m.cons_master.get(), q->bytes + q->head, run);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    q->head = (q->head + static_cast<size_t>(n)) % kConsoleBacklog;
    q->size -= static_cast<size_t>(n);
  }
  if (q->dropped > 0) report_dropped(q);
}

// True when no slave of the debugger pseudo-terminal is open.
bool debugger_hung_up(const mux& m) {
  struct pollfd pfd = {m.debug_master.get(), POLLIN, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) != 0;
}

// The debugger has closed its pseudo-terminal. What was written for it and
// not read is thrown away, and so is what comes for it until a debugger
// opens the slave again: the next debugger must not take it for an answer
// to its own requests.
void debugger_left(mux& m) {
  // What waits for the reader lies in the slave's input queue, and only the
  // slave's side can flush that.
  unique_fd slave(open(m.debug_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (slave) tcflush(slave.get(), TCIFLUSH);
  m.debugger_gone = true;
  m.ack_pending = false;
}

// Writes to the debugger unless it has gone; what comes for nobody is lost.
void write_debugger(mux& m, const void* data, size_t len) {
  if (!m.debugger_gone && !m.debug_slave && debugger_hung_up(m)) debugger_left(m);
  // The serial line and the debugger's terminal are non-blocking: when an
  // output queue is full, wait for room instead of losing the rest. Other
  // write errors lose the bytes, as the line itself would.
  if (!m.debugger_gone) kdl_write_all_wait(m.debug_master.get(), data, len);
}

void console_byte(mux& m, unsigned char b) {
  trace_byte(m, kConsole, "<-", b);
  queue_console(m, &b, 1);
}

void console_packet(mux& m, const gdb_packet& p) {
  if (m.debug) fprintf(stderr, "%s <- %s\n", kConsole, p.buf);
  queue_console(m, reinterpret_cast<const unsigned char*>(p.buf), p.len);
}

void debugger_byte(mux& m, unsigned char b) {
  trace_byte(m, kDebugger, "<-", b);
  write_debugger(m, &b, 1);
}

void debugger_packet(mux& m, const gdb_packet& p) {
  if (m.debug) fprintf(stderr, "%s <- %s\n", kDebugger, p.buf);
  write_debugger(m, p.buf, p.len);
}

void serial_byte(const mux& m, unsigned char b) {
  trace_byte(m, kSerial, "<-", b);
  kdl_write_all_wait(m.serial_fd.get(), &b, 1);
}

// Waits until `fd` is readable or `timeout_ms` passes (-1: no limit).
// Returns false on timeout.
bool wait_readable(int fd, int timeout_ms) {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval tv = {0, timeout_ms * 1000};
    int n = select(fd + 1, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (n >= 0) return n > 0;
    if (errno != EINTR) die("select");
  }
}

// After a "$" from the target: collects the packet and routes it. A packet
// that is cut off, too long or fails its checksum is console text after all.
void capture_packet(mux& m) {
  gdb_packet p;
  gdb_packet_start(&p);
  while (!gdb_packet_complete(&p)) {
    if (gdb_packet_full(&p) || !wait_readable(m.serial_fd.get(), kPacketWaitMs)) {
      console_packet(m, p);
      return;
    }
    unsigned char b;
    if (!read_serial_byte(m, &b)) continue;
    trace_byte(m, kSerial, "->", b);
    gdb_packet_add(&p, b);
  }
  if (!gdb_packet_checksum_ok(&p)) {
    console_packet(m, p);
  } else if (m.debugger_attached) {
    debugger_packet(m, p);
  }
  // A good packet before the debugger has spoken has nobody to go to.
}

void serve_serial(mux& m) {
  unsigned char b;
  if (!read_serial_byte(m, &b)) return;
  trace_byte(m, kSerial, "->", b);
  if (m.ack_pending && (b == '+' || b == '-')) {
    m.ack_pending = false;
    debugger_byte(m, b);
  } else if (b == '$') {
    capture_packet(m);
  } else {
    console_byte(m, b);
  }
}

void serve_debugger(mux& m) {
  unsigned char b;
  read_result r = read_byte(m.debug_master.get(), &b);
  if (r == kEnded) {
    debugger_left(m);
    return;
  }
  if (r != kGotByte) return;
  // A debugger holds the slave open now; from here on its closing must show
  // on the master.
  m.debug_slave.reset();
  m.debugger_attached = true;
  m.ack_pending = true;
  trace_byte(m, kDebugger, "->", b);
  serial_byte(m, b);
}

void serve_console(mux& m) {
  unsigned char b;
  if (read_byte(m.cons_master.get(), &b) != kGotByte) return;
  trace_byte(m, kConsole, "->", b);
  // Terminal programs send NUL as padding; the target must not see it.
  if (b != '\0') serial_byte(m, b);
}

// One source per pass, the target first: its output has nowhere to wait
// but the line's small input queue. Console output goes out whenever the
// console takes it.
[[noreturn]] void run(mux& m) {
  const int serial = m.serial_fd.get();
  const int console = m.cons_master.get();
  const int debugger = m.debug_master.get();
  int top = serial;
  if (console > top) top = console;
  if (debugger > top) top = debugger;
  if (top >= FD_SETSIZE) {
    errno = EBADF;
    die("select");
  }
  for (;;) {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(serial, &readable);
    FD_SET(console, &readable);
    // A hung-up master reads as an error at once: leave it out until a
    // debugger opens the slave again.
    if (!m.debugger_gone) FD_SET(debugger, &readable);
    if (m.console->size > 0) FD_SET(console, &writable);
    struct timeval tick = {0, kDebuggerGoneTickMs * 1000};
    if (select(top + 1, &readable, &writable, nullptr, m.debugger_gone ? &tick : nullptr) < 0) {
      if (errno == EINTR) continue;
      die("select");
    }
    if (m.debugger_gone && !debugger_hung_up(m)) m.debugger_gone = false;
    if (FD_ISSET(console, &writable)) flush_console(m);
    if (FD_ISSET(serial, &readable)) {
      serve_serial(m);
    } else if (FD_ISSET(debugger, &readable)) {
      serve_debugger(m);
    } else if (FD_ISSET(console, &readable)) {
      serve_console(m);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);
  mux m;
  m.port = opts.port;
  m.debug = opts.debug;
  static console_queue console;
  m.console = &console;
  m.serial_fd.reset(open(opts.port, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!m.serial_fd) {
    char prefix[kPortMax + 16];
    snprintf(prefix, sizeof prefix, "open of %s", opts.port);
    die(prefix);
  }
  printf("Initalizing the serial port to %ld 8n1\n", opts.new_baudrate);
  configure_serial(m.serial_fd.get(), opts.speed);

  char cons_name[64];
  // The console's slave stays open for good: a terminal program that
  // leaves must not make the master read as an error.
  unique_fd cons_slave;
  m.cons_master = open_pty(cons_name, sizeof cons_name, &cons_slave);
  m.debug_master = open_pty(m.debug_name, sizeof m.debug_name, &m.debug_slave);
  // The console is written without waiting; see queue_console.
  int flags = fcntl(m.cons_master.get(), F_GETFL);
  if (flags < 0 || fcntl(m.cons_master.get(), F_SETFL, flags | O_NONBLOCK) != 0) die("fcntl");
  printf("Using %s for console.\n", cons_name);
  printf("Using %s for debug.\n", m.debug_name);
  // Whoever started us reads the names to attach; do not hold them back.
  fflush(stdout);
  run(m);
}
