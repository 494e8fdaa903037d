// serial-debug-mux: splits a board's single serial line, which carries both
// its console and the packets of its debugger stub, onto two
// pseudo-terminals: one for a terminal program, one for the debugger.
//
//   serial-debug-mux [-p port] [-b rate] [-d] [-h]
//
// Packets and acknowledgements from the target go to the debugger, all other
// target output to the console; whatever either side writes goes to the
// target. Runs until killed or a fatal error.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "gdb_packet.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "\t-d\tEnable debug\n"
    "\t-p port\tSerial port to use.\n"
    "\t-b rate\tSet the baud rate.\n"
    "\t-h\tPrint this message.\n";

const size_t kPortMax = 512;
// A packet whose next byte is later than this is taken for console text
// that happened to contain "$".
const int kPacketWaitMs = 70;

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

struct mux {
  int serial_fd = -1;
  int cons_master = -1;
  int debug_master = -1;
  bool debug = false;
  bool debugger_attached = false;  // the debugger has sent something; never cleared
  bool ack_pending = false;        // the debugger sent a byte the target has not acknowledged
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

options parse_options(int argc, char** argv) {
  options opts;
  // The usage text is the whole answer to an unknown option.
  opterr = 0;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    exit(0);
  }
  int c;
  while ((c = getopt(argc, argv, "p:b:dh")) != -1) {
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
        fputs(kUsage, stderr);
        exit(1);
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
// `name`.
//
// The slave is opened here too, set raw and kept open for the life of the
// process. Raw, because a fresh pseudo-terminal echoes: until a client set
// its own mode, every byte of target output would come straight back and be
// sent to the target as typed input. Kept open, because once the last client
// closes a slave its master reads as an error forever: the wait would spin
// and, for the debugger side, starve the console.
int open_pty(char* name, size_t name_size) {
  int master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
  if (master < 0) die("open of /dev/ptmx");
  if (grantpt(master) != 0) die("grantpt");
  if (unlockpt(master) != 0) die("unlockpt");
  if (ptsname_r(master, name, name_size) != 0) die("ptsname");
  int slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    char prefix[64 + 16];
    snprintf(prefix, sizeof prefix, "open of %s", name);
    die(prefix);
  }
  struct termios tio;
  if (tcgetattr(slave, &tio) != 0) die("tcgetattr");
  cfmakeraw(&tio);
  if (tcsetattr(slave, TCSANOW, &tio) != 0) die("tcsetattr");
  return master;
}

void trace_byte(const mux& m, const char* label, const char* arrow, unsigned char b) {
  if (m.debug) fprintf(stderr, "%s %s %c\n", label, arrow, b);
}

// Returns false when the read delivered no byte.
bool read_byte(int fd, unsigned char* b) {
  ssize_t n;
  do {
    n = read(fd, b, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// The serial line is non-blocking: when its output queue is full, wait for
// room instead of losing the rest. Other write errors lose the bytes, as the
// line itself would.
void write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      poll(&pfd, 1, -1);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

void send_byte(const mux& m, int fd, const char* label, unsigned char b) {
  trace_byte(m, label, "<-", b);
  write_all(fd, &b, 1);
}

void send_packet(const mux& m, int fd, const char* label, const gdb_packet& p) {
  if (m.debug) fprintf(stderr, "%s <- %s\n", label, p.buf);
  write_all(fd, p.buf, p.len);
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
void capture_packet(const mux& m) {
  gdb_packet p;
  gdb_packet_start(&p);
  while (!gdb_packet_complete(&p)) {
    if (gdb_packet_full(&p) || !wait_readable(m.serial_fd, kPacketWaitMs)) {
      send_packet(m, m.cons_master, kConsole, p);
      return;
    }
    unsigned char b;
    if (!read_byte(m.serial_fd, &b)) continue;
    trace_byte(m, kSerial, "->", b);
    gdb_packet_add(&p, b);
  }
  if (!gdb_packet_checksum_ok(&p)) {
    send_packet(m, m.cons_master, kConsole, p);
  } else if (m.debugger_attached) {
    send_packet(m, m.debug_master, kDebugger, p);
  }
  // A good packet before the debugger has spoken has nobody to go to.
}

void serve_serial(mux& m) {
  unsigned char b;
  if (!read_byte(m.serial_fd, &b)) return;
  trace_byte(m, kSerial, "->", b);
  if (m.ack_pending && (b == '+' || b == '-')) {
    m.ack_pending = false;
    send_byte(m, m.debug_master, kDebugger, b);
  } else if (b == '$') {
    capture_packet(m);
  } else {
    send_byte(m, m.cons_master, kConsole, b);
  }
}

void serve_debugger(mux& m) {
  unsigned char b;
  if (!read_byte(m.debug_master, &b)) return;
  m.debugger_attached = true;
  m.ack_pending = true;
  trace_byte(m, kDebugger, "->", b);
  send_byte(m, m.serial_fd, kSerial, b);
}

void serve_console(mux& m) {
  unsigned char b;
  if (!read_byte(m.cons_master, &b)) return;
  trace_byte(m, kConsole, "->", b);
  // Terminal programs send NUL as padding; the target must not see it.
  if (b != '\0') send_byte(m, m.serial_fd, kSerial, b);
}

// One source per pass, the target first: its output has nowhere to wait
// but the line's small input queue.
[[noreturn]] void run(mux& m) {
  int top = m.serial_fd;
  if (m.cons_master > top) top = m.cons_master;
  if (m.debug_master > top) top = m.debug_master;
  if (top >= FD_SETSIZE) {
    errno = EBADF;
    die("select");
  }
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m.serial_fd, &readable);
    FD_SET(m.cons_master, &readable);
    FD_SET(m.debug_master, &readable);
    if (select(top + 1, &readable, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      die("select");
    }
    if (FD_ISSET(m.serial_fd, &readable)) {
      serve_serial(m);
    } else if (FD_ISSET(m.debug_master, &readable)) {
      serve_debugger(m);
    } else if (FD_ISSET(m.cons_master, &readable)) {
      serve_console(m);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);
  mux m;
  m.debug = opts.debug;
  m.serial_fd = open(opts.port, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (m.serial_fd < 0) {
    char prefix[kPortMax + 16];
    snprintf(prefix, sizeof prefix, "open of %s", opts.port);
    die(prefix);
  }
  printf("Initalizing the serial port to %ld 8n1\n", opts.new_baudrate);
  configure_serial(m.serial_fd, opts.speed);

  char cons_name[64];
  char debug_name[64];
  m.cons_master = open_pty(cons_name, sizeof cons_name);
  m.debug_master = open_pty(debug_name, sizeof debug_name);
  printf("Using %s for console.\n", cons_name);
  printf("Using %s for debug.\n", debug_name);
  // Whoever started us reads the names to attach; do not hold them back.
  fflush(stdout);
  run(m);
}
