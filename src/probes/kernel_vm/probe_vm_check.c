/* Runs inside the test's virtual machine, whose kernel has the tracer's
 * stand-in (ltt-tracer-standin.ko and the facility loaders) loaded: loads
 * each probe module in turn, makes the kernel do what its probes watch and
 * fires its markers on demand, and checks every recorded event against the
 * probes' event table. Also checks that a module whose marker is missing or
 * has another format refuses to load and leaves no probe connected, and
 * that unloading removes every probe.
 *
 *   probe-vm-check MODULE_DIR
 *
 * Prints "FAIL: ..." per fault and ends with "probe-vm-check: PASS" or
 * "probe-vm-check: FAIL (N)"; exits 0 only on a pass. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define STANDIN "/sys/kernel/debug/ltt-standin/"
/* Bytes a probe must leave untouched are expected to still hold this value: the pad after the
   header, and the alignment bytes after an interface label. */
#define FILL 0xA5
/* The header is an 8-byte little-endian time stamp, a facility byte, an event id byte and a 2-byte
   little-endian payload size, as check_record reads it. */
#define HEADER_SIZE 12
#define MAX_PAYLOAD 64

/* Counted by fail; main exits 1 whenever it is nonzero. */
static int failures;

static void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("FAIL: ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  failures++;
}

/* ---- files ---- */

static char* read_whole(const char* path) {
  /* The buffer doubles once less than 4096 bytes remain free. Each read leaves one byte for the
     terminator. A failed open or malloc ends the program with status 2. */
  size_t size = 0, room = 65536;
  char* text = malloc(room);
  int fd = open(path, O_RDONLY);
  ssize_t n;

  if (fd < 0 || text == NULL) {
    fprintf(stderr, "probe-vm-check: cannot read %s: %s\n", path, strerror(errno));
    exit(2);
  }
  while ((n = read(fd, text + size, room - size - 1)) > 0) {
    size += (size_t)n;
    /* Example: room starts at 65536. After 62000 bytes only 3536 are free, so room becomes 131072
       before the next read. */
    if (room - size < 4096) {
      room *= 2;
      text = realloc(text, room);
      if (text == NULL) exit(2);
    }
  }
  close(fd);
  text[size] = '\0';
  return text;
}

/* Writes one command to the stand-in; returns 0 or the errno. */
static int control(const char* format, ...) {
  char command[256];
  va_list args;
  int fd, result = 0;

  va_start(args, format);
  vsnprintf(command, sizeof command, format, args);
  va_end(args);
  fd = open(STANDIN "control", O_WRONLY);
  if (fd < 0) return errno;
  if (write(fd, command, strlen(command)) < 0) result = errno;
  close(fd);
  return result;
}

/* Records a failure but carries on, so one bad command does not stop the remaining checks. */
static void must_control(const char* command) {
  int result = control("%s", command);
  if (result != 0) fail("control \"%s\": %s", command, strerror(result));
}

/* ---- the probes' event table ---- */

enum facility { F_NONE, F_KERNEL, F_KERNEL_ARCH, F_MEMORY, F_IPC, F_SOCKET, F_NETWORK, F_NET_IF };
/* Indexed by enum facility; F_NONE has no loader, so main starts at index 1. Each name completes
   the module path /sys/module/ltt_facility_loader_<name>. */
static const char* const facility_loaders[] = {
    NULL,  "kernel", "kernel_arch_arm", "memory",
    "ipc", "socket", "network",         "network_ip_interface"};
/* Filled by main from the loaders' id parameters; entry 0 stays 0. */
static unsigned int facility_ids[8];

enum layout {
  L_NONE,
  L_EMPTY,
  L_SOCKET,
  L_PACKET,
  L_IFA_INSERT,
  L_IFA_DELETE,
  L_NUMBER_PC,
  L_TWO,
  L_ONE
};

/* An entry with event_id -1 and L_NONE describes a marker whose probe runs but must record
   nothing. */
struct marker_spec {
  const char* name;
  const char* format;
  enum facility facility;
  int event_id;
  enum layout layout;
};

/* file is looked up under MODULE_DIR. name is what delete_module is given to unload the module. */
struct module_spec {
  const char* file;
  const char* name;
  const struct marker_spec* markers;
  int count;
};

/* Names and formats must match the probe module's own table: find_spec and check_connected judge
   every firing and every connected marker by this table. */
static const struct marker_spec net_markers[] = {
    {"net_socket_create", "struct socket %p %d", F_SOCKET, 1, L_SOCKET},
    {"net_socket_sendmsg", "struct socket %p %zu", F_SOCKET, 2, L_SOCKET},
    {"net_socket_recvmsg", "struct socket %p %zu", F_SOCKET, 3, L_SOCKET},
    {"net_dev_receive", "struct sk_buff %p", F_NETWORK, 0, L_PACKET},
    {"net_dev_xmit", "struct sk_buff %p", F_NETWORK, 1, L_PACKET},
    {"net_insert_ifa", "struct in_ifaddr %p", F_NET_IF, 0, L_IFA_INSERT},
    {"net_del_ifa", "struct in_ifaddr %p", F_NET_IF, 1, L_IFA_DELETE},
};
/* mm_handle_fault_exit is listed with L_NONE, so each of its firings must leave no record in any
   trace. */
static const struct marker_spec arm_markers[] = {
    {"kernel_trap_entry", "%d struct pt_regs %p", F_KERNEL, 0, L_NUMBER_PC},
    {"kernel_trap_exit", " ", F_KERNEL, 1, L_EMPTY},
    {"kernel_syscall_entry", "%d struct pt_regs %p", F_KERNEL_ARCH, 0, L_NUMBER_PC},
    {"kernel_syscall_exit", " ", F_KERNEL_ARCH, 1, L_EMPTY},
    {"ipc_call", "%u %d", F_IPC, 0, L_TWO},
    {"mm_handle_fault_entry", "%lu %ld", F_MEMORY, 6, L_TWO},
    {"mm_handle_fault_exit", " ", F_NONE, -1, L_NONE},
};
static const struct marker_spec mm_markers[] = {
    {"mm_page_alloc", "%u %p", F_MEMORY, 0, L_TWO},
    {"mm_page_free", "%u %p", F_MEMORY, 1, L_TWO},
    {"mm_swap_in", "%lu", F_MEMORY, 2, L_ONE},
    {"mm_swap_out", "%p", F_MEMORY, 3, L_ONE},
    {"mm_filemap_wait_start", "%p", F_MEMORY, 4, L_ONE},
    {"mm_filemap_wait_end", "%p", F_MEMORY, 5, L_ONE},
};
static const struct marker_spec ipc_markers[] = {
    {"ipc_msg_create", "%d %d", F_IPC, 1, L_TWO},
    {"ipc_sem_create", "%d %d", F_IPC, 2, L_TWO},
    {"ipc_shm_create", "%d %d", F_IPC, 3, L_TWO},
};

#define COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))
/* The order must match watchers[], because check_module uses one index for both arrays. */
static const struct module_spec modules[] = {
    {"net-trace-probe.ko", "net_trace_probe", net_markers, COUNT(net_markers)},
    {"arm-trace-probe.ko", "arm_trace_probe", arm_markers, COUNT(arm_markers)},
    {"mm-trace-probe.ko", "mm_trace_probe", mm_markers, COUNT(mm_markers)},
    {"ipc-trace-probe.ko", "ipc_trace_probe", ipc_markers, COUNT(ipc_markers)},
};

/* A linear search by name. It returns NULL for a marker that does not belong to this module, which
   check_log and check_connected treat as a fault. */
static const struct marker_spec* find_spec(const struct module_spec* module, const char* name) {
  int i;
  for (i = 0; i < module->count; i++)
    if (strcmp(module->markers[i].name, name) == 0) return &module->markers[i];
  return NULL;
}

/* ---- what the stand-in logged ---- */

struct firing {
  /* seq links records to their firing. arg holds the two values the marker fired with. fact holds
     up to three values the expected payload and the watchers' match functions read: socket family,
     type and protocol, a packet's protocol field, or an interface address. label holds an
     interface label, or is empty. */
  unsigned int seq;
  char marker[48];
  unsigned long long arg[2], fact[3];
  char label[32];
  int done, nesting_restored, preempt_restored;
};

struct record {
  char trace[32];
  int channel;
  unsigned int firing;
  int committed, nesting_raise, preempt_raise;
  unsigned long long timestamp;
  size_t data_size, before, after, header_size;
  unsigned char bytes[HEADER_SIZE + 64 + MAX_PAYLOAD];
  size_t length;
};

/* Fixed capacity: any further line is reported as not understood instead of being stored. */
static struct firing firings[4096];
static int firing_count;
static unsigned int firing_overflow;
static struct record records[4096];
static int record_count;
static int lost_events;

static void load_log(void) {
  char* text = read_whole(STANDIN "firings");
  char* line;
  char* save = NULL;

  firing_count = 0;
  for (line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    struct firing* f = &firings[firing_count];
    /* The overflow line is taken before the capacity test, so it is read even when firings is
       full. */
    if (sscanf(line, "overflow %u", &firing_overflow) == 1) continue;
    /* The capacity test comes first, so sscanf never writes past the end of the array. */
    if (firing_count == COUNT(firings) ||
        sscanf(line, "F %u %47s %llx %llx %llx %llx %llx %31s %d %d %d", &f->seq, f->marker,
               &f->arg[0], &f->arg[1], &f->fact[0], &f->fact[1], &f->fact[2], f->label, &f->done,
               &f->nesting_restored, &f->preempt_restored) != 11) {
      fail("firing line not understood: %s", line);
      continue;
    }
    if (strcmp(f->label, "-") == 0) f->label[0] = '\0';
    firing_count++;
  }
  free(text);

  text = read_whole(STANDIN "records");
  record_count = 0;
  lost_events = 0;
  save = NULL;
  for (line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    struct record* r = &records[record_count];
    /* sizeof r->bytes is 12 + 64 + 64 = 140, so hex has room for 281 characters. %256s limits the
       field to 256 hex digits, which is 128 bytes. */
    char hex[2 * sizeof r->bytes + 1];
    char trace[32];
    int channel;
    size_t lost, i;
    /* A loss line only adds to lost_events; check_log fails when that total is nonzero. */
    if (sscanf(line, "L %31s %d %zu", trace, &channel, &lost) == 3) {
      lost_events += (int)lost;
      continue;
    }
    if (record_count == COUNT(records) ||
        sscanf(line, "R %31s %d %u %d %d %d %llx %zu %zu %zu %zu %256s", r->trace, &r->channel,
               &r->firing, &r->committed, &r->nesting_raise, &r->preempt_raise, &r->timestamp,
               &r->data_size, &r->before, &r->after, &r->header_size, hex) != 12 ||
        strlen(hex) % 2 != 0) {
      fail("record line not understood: %s", line);
      continue;
    }
    r->length = strlen(hex) / 2;
    /* Each pair of hex digits becomes one byte, e.g. "a5" gives 0xA5. */
    for (i = 0; i < r->length; i++) sscanf(hex + 2 * i, "%2hhx", &r->bytes[i]);
    record_count++;
  }
  free(text);
}

/* ---- the event a firing must give ---- */

struct expected {
  /* facility_byte is the low byte of the loaded facility id. channel is the channel the record
     must land in. */
  int facility_byte, event_id, channel;
  size_t size;
  int payload[MAX_PAYLOAD]; /* byte values; -1: left as the channel was (FILL) */
};

/* Little-endian: 0x12345678 gives 78 56 34 12. */
static void put32(int* p, uint32_t v) {
  int i;
  for (i = 0; i < 4; i++) p[i] = (v >> (8 * i)) & 0xFF;
}

/* Returns 0 when the firing must write nothing. */
static int expect(const struct marker_spec* spec, const struct firing* f, struct expected* e) {
  size_t length, room, i;

  if (spec->layout == L_NONE) return 0;
  e->facility_byte = facility_ids[spec->facility] & 0xFF;
  e->event_id = spec->event_id;
  /* Only interface address events (F_NET_IF) go to channel 1. */
  e->channel = spec->facility == F_NET_IF ? 1 : 0;
  switch (spec->layout) {
    case L_EMPTY:
      e->size = 0;
      break;
    case L_SOCKET:
      /* Twenty bytes: the socket pointer, family, type and protocol, then the marker's last
         argument, each as a 32-bit value. */
      e->size = 20;
      put32(e->payload, (uint32_t)f->arg[0]);
      for (i = 0; i < 3; i++) put32(e->payload + 4 + 4 * i, (uint32_t)f->fact[i]);
      put32(e->payload + 16, (uint32_t)f->arg[1]);
      break;
    case L_PACKET:
      /* Six bytes: the packet buffer pointer, then the low 16 bits of the protocol field in
         little-endian order. */
      e->size = 6;
      put32(e->payload, (uint32_t)f->arg[0]);
      e->payload[4] = f->fact[0] & 0xFF;
      e->payload[5] = (f->fact[0] >> 8) & 0xFF;
      break;
    case L_IFA_INSERT:
    case L_IFA_DELETE:
      length = strnlen(f->label, 16);
      /* The label plus its zero, rounded up to a multiple of 4. "lo:kdl" has length 6, so room is
         (6+4)&~3 = 8: six characters, a zero and one FILL byte. "lo:kdlx" has length 7, so room is
         8 with no FILL byte. */
      room = (length + 1 + 3) & ~(size_t)3;
      for (i = 0; i < room; i++)
        e->payload[i] = i < length ? (unsigned char)f->label[i] : i == length ? 0 : -1;
      e->size = room;
      if (spec->layout == L_IFA_INSERT) {
        /* An insertion appends the 4-byte address at offset room, so "lo:kdl" gives a 12-byte
           payload. */
        put32(e->payload + room, (uint32_t)f->fact[0]);
        e->size += 4;
      }
      break;
    case L_NUMBER_PC:
    case L_TWO:
      /* Both layouts record the two arguments as 32-bit values, 8 bytes in all. */
      e->size = 8;
      put32(e->payload, (uint32_t)f->arg[0]);
      put32(e->payload + 4, (uint32_t)f->arg[1]);
      break;
    case L_ONE:
      e->size = 4;
      put32(e->payload, (uint32_t)f->arg[0]);
      break;
    case L_NONE:
      return 0;
  }
  return 1;
}

/* The pad that trace `name` puts between header and payload. */
static size_t trace_pad(const char* name) { return strcmp(name, "b") == 0 ? 4 : 0; }

/* Keeps checking after most mismatches so every fault is printed. It stops at a bad reservation
   shape, because the header and payload offsets would then be wrong. */
static void check_record(const struct firing* f, const struct record* r, const struct expected* e) {
  size_t i;
  int header_ok = 1;

  if (r->channel != e->channel)
    fail("%s #%u: channel %d, not %d", f->marker, f->seq, r->channel, e->channel);
  if (!r->committed) fail("%s #%u: slot in trace %s never committed", f->marker, f->seq, r->trace);
  if (r->nesting_raise != 1)
    fail("%s #%u: ltt_nesting raised by %d while writing", f->marker, f->seq, r->nesting_raise);
  if (r->preempt_raise < 1) fail("%s #%u: written with preemption enabled", f->marker, f->seq);
  if (r->data_size != e->size)
    fail("%s #%u: reserved %zu payload bytes, not %zu", f->marker, f->seq, r->data_size, e->size);
  /* length must come to exactly header + pad + payload. Example: an 8-byte payload in trace b
     gives 12 + 4 + 8 = 24. */
  if (r->after != trace_pad(r->trace) || r->header_size != HEADER_SIZE ||
      r->length != HEADER_SIZE + r->after + r->data_size) {
    fail("%s #%u: reservation shape unexpected", f->marker, f->seq);
    return;
  }
  /* The first 8 header bytes must be the reservation's time stamp, low byte first. */
  for (i = 0; i < 8; i++) header_ok &= r->bytes[i] == ((r->timestamp >> (8 * i)) & 0xFF);
  if (!header_ok) fail("%s #%u: header time stamp is not the reserved one", f->marker, f->seq);
  if (r->bytes[8] != e->facility_byte)
    fail("%s #%u: facility %u, not %d", f->marker, f->seq, r->bytes[8], e->facility_byte);
  if (r->bytes[9] != e->event_id)
    fail("%s #%u: event id %u, not %d", f->marker, f->seq, r->bytes[9], e->event_id);
  /* The size field is bytes 10 and 11, read as little-endian. */
  if ((size_t)(r->bytes[10] | r->bytes[11] << 8) != e->size)
    fail("%s #%u: size field %u, not %zu", f->marker, f->seq, r->bytes[10] | r->bytes[11] << 8,
         e->size);
  for (i = 0; i < r->after; i++)
    if (r->bytes[HEADER_SIZE + i] != FILL)
      fail("%s #%u: padding after the header written", f->marker, f->seq);
  /* Stops at the first wrong byte, so each record reports at most one payload fault. */
  for (i = 0; i < r->data_size && i < e->size; i++) {
    int want = e->payload[i] < 0 ? FILL : e->payload[i];
    if (r->bytes[HEADER_SIZE + r->after + i] != want) {
      fail("%s #%u: payload byte %zu is %02x, not %02x", f->marker, f->seq, i,
           r->bytes[HEADER_SIZE + r->after + i], want);
      break;
    }
  }
}

/* Every firing: probe done, nesting and preemption restored, and exactly
 * the expected event in each active trace, nothing elsewhere. */
static void check_log(const struct module_spec* module, const char* const* active, int active_count,
                      const char* phase) {
  int i, j, t;

  load_log();
  if (firing_overflow != 0) fail("%s: %u firings not logged", phase, firing_overflow);
  if (lost_events != 0) fail("%s: %d events found no room", phase, lost_events);
  /* Every record must belong to a logged firing and to one of the active traces. */
  for (j = 0; j < record_count; j++) {
    int known = 0;
    for (i = 0; i < firing_count; i++) known |= records[j].firing == firings[i].seq;
    /* i is reused here as the flag for "trace is active". */
    for (t = 0, i = 0; t < active_count; t++) i |= strcmp(records[j].trace, active[t]) == 0;
    if (!known) fail("%s: an event in trace %s belongs to no firing", phase, records[j].trace);
    if (!i) fail("%s: an event in the inactive trace %s", phase, records[j].trace);
  }
  for (i = 0; i < firing_count; i++) {
    const struct firing* f = &firings[i];
    const struct marker_spec* spec = find_spec(module, f->marker);
    struct expected e;
    int writes;

    if (spec == NULL) {
      fail("%s: a probe of %s called for %s", phase, module->name, f->marker);
      continue;
    }
    if (!f->done || !f->nesting_restored || !f->preempt_restored)
      fail("%s #%u: probe left nesting or preemption changed", f->marker, f->seq);
    /* Zeroing first leaves the unused payload slots at 0 rather than stray values. */
    memset(&e, 0, sizeof e);
    writes = expect(spec, f, &e);
    for (t = 0; t < active_count; t++) {
      const struct record* found = NULL;
      int count = 0;
      for (j = 0; j < record_count; j++) {
        if (records[j].firing == f->seq && strcmp(records[j].trace, active[t]) == 0) {
          found = &records[j];
          count++;
        }
      }
      /* writes is 1, or 0 for L_NONE, so each active trace must hold exactly that many events per
         firing. With no active traces this loop does not run at all. */
      if (count != writes) {
        fail("%s #%u: %d events in trace %s, not %d", f->marker, f->seq, count, active[t], writes);
        continue;
      }
      /* count equals writes here, so found is the single matching record, or NULL when none was
         due. */
      if (found != NULL) check_record(f, found, &e);
    }
  }
}

/* Whether the log holds a firing of `marker` that `match` accepts. */
static int logged(const char* marker, int (*match)(const struct firing*, const void*),
                  const void* data) {
  int i;
  for (i = 0; i < firing_count; i++)
    if (strcmp(firings[i].marker, marker) == 0 && (match == NULL || match(&firings[i], data)))
      return 1;
  return 0;
}

static void require(const char* marker, int (*match)(const struct firing*, const void*),
                    const void* data, const char* what) {
  if (!logged(marker, match, data)) fail("%s never fired for %s", marker, what);
}

/* ---- modules ---- */

static const char* module_dir;

static int load_module(const struct module_spec* module) {
  char path[512];
  int fd, result;

  snprintf(path, sizeof path, "%s/%s", module_dir, module->file);
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  /* Loads from the open file with an empty parameter string. The result is 0 or the errno from
     finit_module. */
  result = syscall(SYS_finit_module, fd, "", 0) == 0 ? 0 : errno;
  close(fd);
  return result;
}

static int unload_module(const struct module_spec* module) {
  /* O_NONBLOCK makes delete_module fail at once if the module is busy, instead of waiting. */
  return syscall(SYS_delete_module, module->name, O_NONBLOCK) == 0 ? 0 : errno;
}

/* Checks which markers have a probe: exactly those of `module` (none when
 * NULL). */
static void check_connected(const struct module_spec* module, const char* phase) {
  /* Each line is a marker name, a tab, then a state; the marker counts as having a probe when the
     text after the name starts with "connected". Lines without a tab are skipped. */
  char* text = read_whole(STANDIN "markers");
  char* save = NULL;
  char* line;

  for (line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char* tab = strchr(line, '\t');
    int connected = strstr(line, "\tconnected") != NULL;
    if (tab == NULL) continue;
    *tab = '\0';
    /* A marker must have a probe exactly when the module is given and lists that marker. */
    if (connected != (module != NULL && find_spec(module, line) != NULL))
      fail("%s: marker %s %s", phase, line, connected ? "has a probe" : "has no probe");
  }
  free(text);
}

/* A kernel whose marker has another format, then one without the marker:
 * the module must refuse to load, with none of its probes left. */
static void check_refused(const struct module_spec* module) {
  /* Example: the ipc module has 3 markers, so last is ipc_shm_create and middle is ipc_sem_create. */
  const struct marker_spec* last = &module->markers[module->count - 1];
  const struct marker_spec* middle = &module->markers[module->count / 2];
  char phase[128];

  must_control("restore");
  if (control("format %s %s", last->name, "%s") != 0) fail("cannot change a marker's format");
  snprintf(phase, sizeof phase, "%s with %s of another format", module->name, last->name);
  if (load_module(module) == 0) {
    fail("%s: loaded", phase);
    /* Unloads an unexpected success so the later checks start without the module. */
    unload_module(module);
  }
  check_connected(NULL, phase);
  must_control("restore");

  if (control("absent %s", middle->name) != 0) fail("cannot take a marker out");
  snprintf(phase, sizeof phase, "%s without %s", module->name, middle->name);
  if (load_module(module) == 0) {
    fail("%s: loaded", phase);
    unload_module(module);
  }
  check_connected(NULL, phase);
  must_control("restore");
}

/* Fires every marker of the module on demand, with values of its own. */
static void fire_all(const struct module_spec* module) {
  int i;
  for (i = 0; i < module->count; i++) {
    /* Example: for i = 0 the values are 0x80001111 and 0xC0FFEE00. The first is above INT_MAX. */
    unsigned long long first = 0x80000000ull + 0x1111ull * (i + 1), second = 0xC0FFEE00ull + i;
    if (control("fire %s %llu %llu", module->markers[i].name, first, second) != 0)
      fail("cannot fire %s", module->markers[i].name);
  }
}

/* ---- what each module watches ---- */

static void run(char* const argv[]) {
  pid_t pid = fork();
  int status;
  /* A child that cannot exec exits with 127. Any nonzero exit, or death by a signal, counts as a
     failure. */
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("%s %s %s failed", argv[0], argv[1], argv[2]);
}

static int udp_socket_made(const struct firing* f, const void* data) {
  (void)data;
  /* arg[1] is the marker's last argument (the create result), which must be 0. */
  return f->fact[0] == AF_INET && f->fact[1] == SOCK_DGRAM && f->fact[2] == IPPROTO_UDP &&
         f->arg[1] == 0;
}
static int sized(const struct firing* f, const void* data) {
  /* data points to a size_t: 37 for the datagram sent, and 100 for the buffer size given to recv. */
  return f->arg[1] == *(const size_t*)data && f->fact[0] == AF_INET;
}
static int ip_packet(const struct firing* f, const void* data) {
  (void)data;
  /* The protocol field is in network byte order, hence htons(0x0800). */
  return f->fact[0] == htons(0x0800);
}
static int labelled(const struct firing* f, const void* data) {
  /* data is a pair of strings: a label and a dotted address. inet_addr gives the address in
     network order, as the firing's fact holds it. */
  const char* const* label_address = (const char* const*)data;
  return strcmp(f->label, label_address[0]) == 0 &&
         (uint32_t)f->fact[0] == inet_addr(label_address[1]);
}

static void watch_net(void) {
  /* 36 characters plus the terminating zero make 37 bytes, and sent is 37. */
  static const char message[37] = "an event over the loopback interface";
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof address;
  char buffer[100];
  size_t sent = sizeof message, asked = sizeof buffer;
  static const char* const first[] = {"lo:kdl", "127.0.0.77"};
  static const char* const second[] = {"lo:kdlx", "127.0.0.78"};
  char* const add1[] = {"/bin/ip", "addr",   "add", "127.0.0.77/8", "dev", "lo",
                        "label",   "lo:kdl", NULL};
  char* const add2[] = {"/bin/ip", "addr",    "add", "127.0.0.78/8", "dev", "lo",
                        "label",   "lo:kdlx", NULL};
  char* const del1[] = {"/bin/ip", "addr", "del", "127.0.0.77/8", "dev", "lo", NULL};
  char* const del2[] = {"/bin/ip", "addr", "del", "127.0.0.78/8", "dev", "lo", NULL};
  int receiver, sender;

  /* The first armed span covers only the socket traffic. Closing the sockets and starting the ip
     commands happen outside it, apart from what the commands themselves do. */
  must_control("arm");
  receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sender = socket(AF_INET, SOCK_DGRAM, 0);
  /* The receiver binds to port 0, and getsockname reads back the assigned port, which becomes the
     sender's destination. */
  if (receiver < 0 || sender < 0 ||
      bind(receiver, (struct sockaddr*)&address, sizeof address) != 0 ||
      getsockname(receiver, (struct sockaddr*)&address, &length) != 0 ||
      sendto(sender, message, sent, 0, (struct sockaddr*)&address, sizeof address) !=
          (ssize_t)sent ||
      recv(receiver, buffer, asked, 0) != (ssize_t)sent)
    fail("UDP over loopback: %s", strerror(errno));
  must_control("disarm");
  close(receiver);
  close(sender);
  must_control("arm");
  run(add1);
  run(add2);
  run(del1);
  run(del2);
  must_control("disarm");

  load_log();
  require("net_socket_create", udp_socket_made, NULL, "a UDP socket");
  require("net_socket_sendmsg", sized, &sent, "the datagram sent");
  require("net_socket_recvmsg", sized, &asked, "the datagram received");
  require("net_dev_xmit", ip_packet, NULL, "an IP packet sent");
  require("net_dev_receive", ip_packet, NULL, "an IP packet received");
  require("net_insert_ifa", labelled, first, "127.0.0.77 added as lo:kdl");
  require("net_insert_ifa", labelled, second, "127.0.0.78 added as lo:kdlx");
  require("net_del_ifa", labelled, first, "127.0.0.77 removed");
  require("net_del_ifa", labelled, second, "127.0.0.78 removed");
}

static int fault_at(const struct firing* f, const void* data) {
  const unsigned long* address_write = (const unsigned long*)data;
  return f->arg[0] == address_write[0] && f->arg[1] == address_write[1];
}
static int number_with_pc(const struct firing* f, const void* data) {
  return f->arg[0] == *(const unsigned long*)data && f->arg[1] != 0;
}
static int first_value(const struct firing* f, const void* data) {
  return f->arg[0] == *(const unsigned long*)data && f->arg[1] == 0; /* key IPC_PRIVATE */
}

static void watch_arm(void) {
  long page = sysconf(_SC_PAGESIZE);
  /* Three pages: a write to the first and a read from the third give two faults at distinct
     addresses. volatile keeps both accesses from being optimized away. */
  volatile char* area =
      mmap(NULL, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  unsigned long write_fault[2], read_fault[2];
  unsigned long trap = 14, call = SYS_getppid, msgget_call = 13;
  int queue;
  char sink;

  if (area == MAP_FAILED) {
    fail("mmap: %s", strerror(errno));
    return;
  }
  /* Each pair is the faulting address and a write flag, matched by fault_at against the firing's
     two arguments. */
  write_fault[0] = (unsigned long)(area + 0x123);
  write_fault[1] = 1;
  read_fault[0] = (unsigned long)(area + 2 * page + 0x456);
  read_fault[1] = 0;
  must_control("arm");
  area[0x123] = 1;
  sink = area[2 * page + 0x456];
  getppid();
  queue = msgget(IPC_PRIVATE, 0600 | IPC_CREAT);
  must_control("disarm");
  (void)sink;
  munmap((void*)area, 3 * page);
  /* The queue is removed only if msgget succeeded. */
  if (queue >= 0) msgctl(queue, IPC_RMID, NULL);

  load_log();
  require("mm_handle_fault_entry", fault_at, write_fault, "the write fault");
  require("mm_handle_fault_entry", fault_at, read_fault, "the read fault");
  require("kernel_trap_entry", number_with_pc, &trap, "a page fault");
  require("kernel_trap_exit", NULL, NULL, "a page fault");
  require("mm_handle_fault_exit", NULL, NULL, "a page fault");
  require("kernel_syscall_entry", number_with_pc, &call, "getppid");
  require("kernel_syscall_exit", NULL, NULL, "getppid");
  require("ipc_call", first_value, &msgget_call, "msgget");
}

static int order_zero(const struct firing* f, const void* data) {
  (void)data;
  /* The first argument must be 0 and the page pointer nonzero. */
  return f->arg[0] == 0 && f->arg[1] != 0;
}

static void watch_mm(void) {
  long page = sysconf(_SC_PAGESIZE);
  volatile char* area =
      mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

  if (area == MAP_FAILED) {
    fail("mmap: %s", strerror(errno));
    return;
  }
  must_control("arm");
  /* The first write to each of two fresh private anonymous pages. */
  area[0] = 1;
  area[page] = 1;
  must_control("disarm");
  munmap((void*)area, 2 * page);
  load_log();
  require("mm_page_alloc", order_zero, NULL, "fresh pages");
}

static int created(const struct firing* f, const void* data) {
  const long* id_flags = (const long*)data;
  /* Both values go back through int, so the 32-bit values the probe logged compare equal to the
     ids and flags even when negative. */
  return (long)(int)f->arg[0] == id_flags[0] && (long)(int)f->arg[1] == id_flags[1];
}

static void watch_ipc(void) {
  long queue[2], semaphores[2], memory[2];
  /* The second slot holds the flags, which are both passed to the create call and expected as the
     marker's second value. */
  queue[1] = semaphores[1] = memory[1] = 0600 | IPC_CREAT;

  must_control("arm");
  queue[0] = msgget(IPC_PRIVATE, (int)queue[1]);
  semaphores[0] = semget(IPC_PRIVATE, 3, (int)semaphores[1]);
  memory[0] = shmget(IPC_PRIVATE, 8192, (int)memory[1]);
  must_control("disarm");
  if (queue[0] < 0 || semaphores[0] < 0 || memory[0] < 0) fail("IPC objects: %s", strerror(errno));
  if (queue[0] >= 0) msgctl((int)queue[0], IPC_RMID, NULL);
  if (semaphores[0] >= 0) semctl((int)semaphores[0], 0, IPC_RMID);
  if (memory[0] >= 0) shmctl((int)memory[0], IPC_RMID, NULL);

  load_log();
  require("ipc_msg_create", created, queue, "the message queue");
  require("ipc_sem_create", created, semaphores, "the semaphore set");
  require("ipc_shm_create", created, memory, "the shared memory segment");
}

/* Indexed like modules[]: net, arm, mm, ipc. */
static void (*const watchers[])(void) = {watch_net, watch_arm, watch_mm, watch_ipc};

/* ---- one module from load to unload ---- */

static void check_module(int index) {
  const struct module_spec* module = &modules[index];
  static const char* const both[] = {"a", "b"};
  char phase[128];
  int result;

  printf("probe-vm-check: %s\n", module->name);
  /* Before any load no marker may have a probe; check_refused then also tests that a refused load
     leaves none. */
  check_connected(NULL, "before loading");
  check_refused(module);

  result = load_module(module);
  if (result != 0) {
    fail("%s does not load: %s", module->file, strerror(result));
    return;
  }
  check_connected(module, module->name);

  /* Two active traces (the second with padding after the header) and one
   * created but never started. */
  must_control("create a 0");
  /* Trace b has a 4-byte pad after its header, and trace c is created but never started, so no
     event may reach it. */
  must_control("create b 4");
  must_control("create c 0");
  must_control("start a");
  must_control("start b");
  /* Clearing just before the watcher means the log holds only this phase's firings. */
  must_control("clear");
  watchers[index]();
  fire_all(module);
  snprintf(phase, sizeof phase, "%s tracing", module->name);
  check_log(module, both, 2, phase);
  /* A later log is only compared with this module, so at least one firing must have happened. */
  if (firing_count == 0) fail("%s: nothing fired", module->name);

  /* No active trace: the probes run and touch no trace. */
  must_control("stop a");
  must_control("stop b");
  must_control("clear");
  fire_all(module);
  snprintf(phase, sizeof phase, "%s without an active trace", module->name);
  check_log(module, NULL, 0, phase);
  /* Only fire_all ran since the clear, so exactly one firing per marker is due. */
  if (firing_count != module->count)
    fail("%s: %d firings, not %d", phase, firing_count, module->count);

  must_control("destroy a");
  must_control("destroy b");
  must_control("destroy c");
  /* The traces are destroyed before unloading. The unload must succeed, and afterwards no marker
     may keep a probe. */
  result = unload_module(module);
  if (result != 0) fail("%s does not unload: %s", module->name, strerror(result));
  snprintf(phase, sizeof phase, "%s unloaded", module->name);
  check_connected(NULL, phase);
  must_control("clear");
  fire_all(module);
  load_log();
  /* After unloading, firing every marker must reach no probe at all. */
  if (firing_count != 0) fail("%s: a probe still called", phase);
}

int main(int argc, char** argv) {
  int i;

  if (argc != 2) {
    fprintf(stderr, "usage: probe-vm-check MODULE_DIR\n");
    return 2;
  }
  module_dir = argv[1];
  /* Line buffering makes each progress or FAIL line appear as soon as it is complete, even when
     stdout is a pipe. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* Reads each loader's id parameter; strtoul with base 0 accepts decimal, hex or octal. */
  for (i = 1; i < COUNT(facility_loaders); i++) {
    char path[256];
    char* text;
    snprintf(path, sizeof path, "/sys/module/ltt_facility_loader_%s/parameters/id",
             facility_loaders[i]);
    text = read_whole(path);
    facility_ids[i] = (unsigned int)strtoul(text, NULL, 0);
    free(text);
  }
  for (i = 0; i < COUNT(modules); i++) check_module(i);
  if (failures == 0) {
    printf("probe-vm-check: PASS\n");
    return 0;
  }
  printf("probe-vm-check: FAIL (%d)\n", failures);
  return 1;
}
