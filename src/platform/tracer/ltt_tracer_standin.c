/* The kernel tracer's probe interface in user space: markers, the trace
 * list and a memory transport. */
#define _GNU_SOURCE
#include "ltt_tracer_standin.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "ltt_tracer.h"

/* Per-thread, so each thread has its own count. memory_reserve copies the reserving thread's value
   into its record, and ltt_standin_reset zeroes only the calling thread's copy. */
__thread int kernel_standin_preempt_count;

/* The list that probes walk. ltt_standin_trace_create appends to it, and every entry is read back
   as a struct standin_trace, so only traces made by that function belong in it. */
struct ltt_trace_list ltt_traces;
/* Reservations record only the entry for CPU 0; ltt_standin_reset zeroes all of them. */
unsigned int ltt_nesting[NR_CPUS];

/* The markers of the instrumented kernel that the stand-in plays. */
static const struct {
  /* Formats are compared as exact text in marker_set_probe, so a probe must pass the same string,
     spacing included; markers without arguments use a single space. */
  const char* name;
  const char* format;
} instrumented_kernel[] = {
    {"net_socket_create", "struct socket %p %d"},
    {"net_socket_sendmsg", "struct socket %p %zu"},
    {"net_socket_recvmsg", "struct socket %p %zu"},
    {"net_dev_receive", "struct sk_buff %p"},
    {"net_dev_xmit", "struct sk_buff %p"},
    {"net_insert_ifa", "struct in_ifaddr %p"},
    {"net_del_ifa", "struct in_ifaddr %p"},
    {"kernel_trap_entry", "%d struct pt_regs %p"},
    {"kernel_trap_exit", " "},
    {"kernel_syscall_entry", "%d struct pt_regs %p"},
    {"kernel_syscall_exit", " "},
    {"ipc_call", "%u %d"},
    {"mm_handle_fault_entry", "%lu %ld"},
    {"mm_handle_fault_exit", " "},
    {"mm_page_alloc", "%u %p"},
    {"mm_page_free", "%u %p"},
    {"mm_swap_in", "%lu"},
    {"mm_swap_out", "%p"},
    {"mm_filemap_wait_start", "%p"},
    {"mm_filemap_wait_end", "%p"},
    {"ipc_msg_create", "%d %d"},
    {"ipc_sem_create", "%d %d"},
    {"ipc_shm_create", "%d %d"},
};

/* One marker in a singly linked list kept in insertion order. The node owns heap copies of name
   and format, and probe stays NULL until marker_set_probe connects one. */
struct marker {
  struct marker* next;
  char* name;
  char* format;
  marker_probe_func* probe;
};

/* One memory channel: capacity bytes, of which used are taken by reservations laid end to end,
   plus a growable array holding record_count records in record_room slots. */
struct ltt_channel {
  uint8_t* memory;
  size_t capacity;
  size_t used;
  /* Put after every header in this channel; only ltt_standin_channel_set_after_header_pad changes
     it. */
  size_t after_header_pad;
  struct ltt_standin_record* records;
  size_t record_count;
  size_t record_room;
};

/* A trace of the stand-in: the tracer's part first, so that a pointer to it
 * is a pointer to the whole. */
struct standin_trace {
  /* Must stay the first member, because find_trace and the other casts turn a struct ltt_trace
     pointer back into this struct. */
  struct ltt_trace trace;
  char name[LTT_STANDIN_MAX_NAME + 1];
  char type[LTT_STANDIN_MAX_NAME + 1];
  /* trace.channels[i] points at channels[i] for each index, so the tracer side reaches this
     storage through the generic trace. */
  struct ltt_channel channels[LTT_CHANNEL_COUNT];
};

static pthread_mutex_t standin_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct marker* markers; /* GUARDED_BY(standin_mutex) */
/* Set before the built-in markers are added, so lazy loading runs once until ltt_standin_reset
   clears it. */
static int markers_loaded;     /* GUARDED_BY(standin_mutex): the built-in ones */
/* Advances only when a reservation succeeds, so successful reservations in all traces get
   consecutive stamps. */
static uint64_t next_timestamp = LTT_STANDIN_FIRST_TIMESTAMP; /* GUARDED_BY(standin_mutex) */
/* Counts every reserve call, including those that find no room or fail to store a record. */
static unsigned long reservations;                            /* GUARDED_BY(standin_mutex) */

/* ---- markers ---- */

/* REQUIRES: standin_mutex held. */
static struct marker* find_marker(const char* name) {
  for (struct marker* m = markers; m != NULL; m = m->next)
    if (strcmp(m->name, name) == 0) return m;
  return NULL;
}

/* REQUIRES: standin_mutex held. Appends, so that the kernel's markers keep
 * their order. */
static int add_marker(const char* name, const char* format) {
  /* Duplicate names are refused so that a lookup by name finds one marker. */
  if (find_marker(name) != NULL) return EEXIST;
  struct marker* m = (struct marker*)calloc(1, sizeof *m);
  if (m == NULL) return ENOMEM;
  m->name = strdup(name);
  m->format = strdup(format);
  /* Either strdup may fail; the partial node is released so that no marker with a NULL name enters
     the list. */
  if (m->name == NULL || m->format == NULL) {
    free(m->name);
    free(m->format);
    free(m);
    return ENOMEM;
  }
  /* Walks to the tail link, so a new marker goes after the built-in ones. */
  struct marker** end = &markers;
  while (*end != NULL) end = &(*end)->next;
  *end = m;
  return 0;
}

/* REQUIRES: standin_mutex held. */
static void free_markers(void) {
  while (markers != NULL) {
    struct marker* m = markers;
    markers = m->next;
    free(m->name);
    free(m->format);
    free(m);
  }
}

/* REQUIRES: standin_mutex held. The kernel starts with its built-in markers;
 * a failed allocation leaves it with fewer, which tests then see as missing
 * markers. */
static void load_markers(void) {
  /* Every entry point calls this first, so the built-in markers appear on first use without an
     init call. Deleted ones stay gone until a reset clears the flag. */
  if (markers_loaded) return;
  markers_loaded = 1;
  /* The result of add_marker is ignored, so a failed allocation just leaves that marker out. */
  for (size_t i = 0; i < sizeof instrumented_kernel / sizeof instrumented_kernel[0]; ++i)
    add_marker(instrumented_kernel[i].name, instrumented_kernel[i].format);
}

int marker_set_probe(const char* name, const char* format, marker_probe_func* probe) {
  /* Returns a connection count of 0 or 1 rather than an errno; missing arguments connect nothing. */
  if (name == NULL || format == NULL || probe == NULL) return 0;
  pthread_mutex_lock(&standin_mutex);
  load_markers();
  struct marker* m = find_marker(name);
  int connected = 0;
  /* Connects only when the marker exists, has no probe yet and its format matches exactly. For
     example, ipc_sem_create with "%d" fails because the kernel's format is "%d %d". */
  if (m != NULL && m->probe == NULL && strcmp(m->format, format) == 0) {
    m->probe = probe;
    connected = 1;
  }
  pthread_mutex_unlock(&standin_mutex);
  return connected;
}

int marker_remove_probe(marker_probe_func* probe) {
  pthread_mutex_lock(&standin_mutex);
  load_markers();
  int removed = 0;
  for (struct marker* m = markers; m != NULL; m = m->next) {
    /* Clears every marker that holds this probe, so one probe shared by two markers gives 2; a
       NULL probe clears none. */
    if (probe != NULL && m->probe == probe) {
      m->probe = NULL;
      ++removed;
    }
  }
  pthread_mutex_unlock(&standin_mutex);
  return removed;
}

int ltt_standin_marker_add(const char* name, const char* format) {
  if (name == NULL || format == NULL) return EINVAL;
  pthread_mutex_lock(&standin_mutex);
  load_markers();
  const int result = add_marker(name, format);
  pthread_mutex_unlock(&standin_mutex);
  return result;
}

int ltt_standin_marker_delete(const char* name) {
  pthread_mutex_lock(&standin_mutex);
  load_markers();
  int result = ENOENT;
  /* Walks a pointer to the link itself, so unlinking the head and unlinking an inner node take the
     same step. */
  for (struct marker** link = &markers; *link != NULL; link = &(*link)->next) {
    if (strcmp((*link)->name, name) == 0) {
      struct marker* m = *link;
      *link = m->next;
      free(m->name);
      free(m->format);
      free(m);
      result = 0;
      break;
    }
  }
  pthread_mutex_unlock(&standin_mutex);
  return result;
}

marker_probe_func* ltt_standin_marker_probe(const char* name) {
  pthread_mutex_lock(&standin_mutex);
  load_markers();
  const struct marker* m = find_marker(name);
  /* The probe is copied out under the lock and called after the lock is released. LTT_STANDIN_MARK
     relies on this, since a probe that reserves takes the same default, non-recursive mutex. */
  marker_probe_func* probe = m != NULL ? m->probe : NULL;
  pthread_mutex_unlock(&standin_mutex);
  return probe;
}

const char* ltt_standin_marker_format(const char* name) {
  pthread_mutex_lock(&standin_mutex);
  load_markers();
  const struct marker* m = find_marker(name);
  /* Returns the marker's own string, not a copy, so it is valid only while the marker exists. */
  const char* format = m != NULL ? m->format : NULL;
  pthread_mutex_unlock(&standin_mutex);
  return format;
}

int ltt_standin_markers_connected(void) {
  pthread_mutex_lock(&standin_mutex);
  load_markers();
  int connected = 0;
  for (const struct marker* m = markers; m != NULL; m = m->next) connected += m->probe != NULL;
  pthread_mutex_unlock(&standin_mutex);
  return connected;
}

/* ---- the memory transport ---- */

/* REQUIRES: standin_mutex held. Returns 0, or -1 when out of memory. */
static int add_record(struct ltt_channel* channel, const struct ltt_standin_record* record) {
  /* Grows the array when it is full, starting at 64 records and doubling: 64, 128, 256. */
  if (channel->record_count == channel->record_room) {
    const size_t room = channel->record_room != 0 ? 2 * channel->record_room : 64;
    struct ltt_standin_record* records =
        (struct ltt_standin_record*)realloc(channel->records, room * sizeof *records);
    /* On failure the old array and counts are untouched, and the caller treats the reservation as
       failed. */
    if (records == NULL) return -1;
    channel->records = records;
    channel->record_room = room;
  }
  /* Stored by value. A pointer obtained from ltt_standin_channel_records may be stale after a
     realloc here. */
  channel->records[channel->record_count++] = *record;
  return 0;
}

static void* memory_reserve(struct ltt_trace* trace, struct ltt_channel* channel, size_t data_size,
                            uint64_t* timestamp, size_t* before_header_pad,
                            size_t* after_header_pad, size_t* header_size) {
  (void)trace;
  pthread_mutex_lock(&standin_mutex);
  /* Incremented before the room check, so failed reservations count too. */
  ++reservations;
  void* slot = NULL;
  const size_t at = channel->used;
  /* Padding up to the next multiple of 4, computed with unsigned wrap: at 18 this gives (0 - 18) &
     3 = 2, and at 52 it gives 0. */
  const size_t before = (0u - at) & 3u;
  const size_t room = channel->capacity - at;
  const size_t fixed = before + LTT_PROBE_EVENT_HEADER_SIZE + channel->after_header_pad;
  /* Checked as two comparisons so that a huge data_size cannot overflow fixed + data_size. With 64
     bytes and a 12-byte header: at 18, room is 46 and fixed is 14, so 20 bytes fit and used
     becomes 52. At 52, room equals fixed at 12, so only an empty payload fits. */
  if (fixed <= room && data_size <= room - fixed) {
    struct ltt_standin_record record;
    memset(&record, 0, sizeof record);
    record.offset = at;
    record.timestamp = next_timestamp;
    record.data_size = data_size;
    record.before_header_pad = before;
    record.after_header_pad = channel->after_header_pad;
    record.header_size = LTT_PROBE_EVENT_HEADER_SIZE;
    record.nesting = ltt_nesting[0];
    record.preempt_count = kernel_standin_preempt_count;
    /* The outputs, the timestamp and used change only after the record is stored, so a failed
       allocation returns NULL and consumes nothing. */
    if (add_record(channel, &record) == 0) {
      ++next_timestamp;
      channel->used += fixed + data_size;
      *timestamp = record.timestamp;
      *before_header_pad = record.before_header_pad;
      *after_header_pad = record.after_header_pad;
      *header_size = record.header_size;
      /* The slot starts at the old end, before the padding in front of the header, and this offset
         is what memory_commit matches. */
      slot = channel->memory + at;
    }
  }
  pthread_mutex_unlock(&standin_mutex);
  return slot;
}

static void memory_commit(struct ltt_trace* trace, struct ltt_channel* channel, void* slot) {
  (void)trace;
  pthread_mutex_lock(&standin_mutex);
  const size_t at = (size_t)((uint8_t*)slot - channel->memory);
  /* Searches from the newest record backwards and marks the first with that offset; a slot that
     matches no record changes nothing. */
  for (size_t i = channel->record_count; i-- > 0;) {
    if (channel->records[i].offset == at) {
      channel->records[i].committed = 1;
      break;
    }
  }
  pthread_mutex_unlock(&standin_mutex);
}

static const struct ltt_transport_ops memory_transport = {memory_reserve, memory_commit};

/* ---- traces ---- */

/* REQUIRES: standin_mutex held. */
static struct standin_trace* find_trace(const char* name) {
  for (struct ltt_trace* t = ltt_traces.head; t != NULL; t = t->next) {
    struct standin_trace* s = (struct standin_trace*)t;
    if (strcmp(s->name, name) == 0) return s;
  }
  return NULL;
}

static void free_trace(struct standin_trace* s) {
  for (int i = 0; i < LTT_CHANNEL_COUNT; ++i) {
    free(s->channels[i].memory);
    free(s->channels[i].records);
  }
  free(s);
}

static int valid_text(const char* text) {
  /* strnlen stops at LTT_STANDIN_MAX_NAME + 1, so 255 characters pass, 256 fail, and longer text
     is not scanned to its end. */
  return text != NULL && text[0] != '\0' &&
         strnlen(text, LTT_STANDIN_MAX_NAME + 1) <= LTT_STANDIN_MAX_NAME;
}

int ltt_standin_trace_create(const char* name, const char* type, size_t capacity) {
  if (!valid_text(name) || !valid_text(type)) return EINVAL;
  /* calloc zeroes next, active and every channel field, so the trace starts inactive with no
     records. */
  struct standin_trace* s = (struct standin_trace*)calloc(1, sizeof *s);
  if (s == NULL) return ENOMEM;
  strcpy(s->name, name);
  strcpy(s->type, type);
  s->trace.ops = &memory_transport;
  for (int i = 0; i < LTT_CHANNEL_COUNT; ++i) {
    struct ltt_channel* channel = &s->channels[i];
    /* At least one byte is allocated so that a zero capacity still yields memory. Such a channel
       has no room, and every reservation in it fails. */
    channel->memory = (uint8_t*)malloc(capacity != 0 ? capacity : 1);
    if (channel->memory == NULL) {
      free_trace(s);
      return ENOMEM;
    }
    memset(channel->memory, LTT_STANDIN_FILL, capacity);
    channel->capacity = capacity;
    s->trace.channels[i] = channel;
  }
  /* Channels are allocated outside the lock, and only the duplicate check and the append run under
     it, so two creates cannot both insert one name. */
  pthread_mutex_lock(&standin_mutex);
  int result = 0;
  if (find_trace(name) != NULL) {
    result = EEXIST;
  } else {
    struct ltt_trace** end = &ltt_traces.head;
    while (*end != NULL) end = &(*end)->next;
    *end = &s->trace;
  }
  pthread_mutex_unlock(&standin_mutex);
  if (result != 0) free_trace(s);
  return result;
}

/* REQUIRES: standin_mutex held. */
static void set_active(struct standin_trace* s, int active) {
  /* Compares as booleans, so any non-zero value counts as active, and repeated starts or stops
     leave num_active_traces unchanged. */
  if (!s->trace.active == !active) return;
  s->trace.active = active;
  if (active)
    ++ltt_traces.num_active_traces;
  else
    --ltt_traces.num_active_traces;
}

static int change_trace(const char* name, int active) {
  if (name == NULL) return ENOENT;
  pthread_mutex_lock(&standin_mutex);
  struct standin_trace* s = find_trace(name);
  if (s != NULL) set_active(s, active);
  pthread_mutex_unlock(&standin_mutex);
  return s != NULL ? 0 : ENOENT;
}

int ltt_standin_trace_start(const char* name) { return change_trace(name, 1); }

int ltt_standin_trace_stop(const char* name) { return change_trace(name, 0); }

int ltt_standin_trace_destroy(const char* name) {
  if (name == NULL) return ENOENT;
  pthread_mutex_lock(&standin_mutex);
  struct standin_trace* found = NULL;
  for (struct ltt_trace** link = &ltt_traces.head; *link != NULL; link = &(*link)->next) {
    struct standin_trace* s = (struct standin_trace*)*link;
    if (strcmp(s->name, name) == 0) {
      /* Deactivated first so that num_active_traces drops as the trace leaves the list; its memory
         is freed only after the lock is released. */
      set_active(s, 0);
      *link = s->trace.next;
      found = s;
      break;
    }
  }
  pthread_mutex_unlock(&standin_mutex);
  if (found == NULL) return ENOENT;
  free_trace(found);
  return 0;
}

struct ltt_trace* ltt_standin_trace_find(const char* name) {
  if (name == NULL) return NULL;
  pthread_mutex_lock(&standin_mutex);
  struct standin_trace* s = find_trace(name);
  pthread_mutex_unlock(&standin_mutex);
  return s != NULL ? &s->trace : NULL;
}

const char* ltt_standin_trace_type(const struct ltt_trace* trace) {
  /* Relies on trace being a struct standin_trace, which holds for every trace from
     ltt_standin_trace_create. */
  return trace != NULL ? ((const struct standin_trace*)trace)->type : "";
}

size_t ltt_standin_channel_records(const struct ltt_trace* trace, enum ltt_channel_index channel,
                                   const struct ltt_standin_record** records) {
  pthread_mutex_lock(&standin_mutex);
  const struct ltt_channel* c = trace->channels[channel];
  *records = c->record_count != 0 ? c->records : NULL;
  const size_t count = c->record_count;
  pthread_mutex_unlock(&standin_mutex);
  return count;
}

const uint8_t* ltt_standin_channel_memory(const struct ltt_trace* trace,
                                          enum ltt_channel_index channel, size_t* capacity) {
  /* Read without the lock, since memory and capacity are set once at creation. */
  const struct ltt_channel* c = trace->channels[channel];
  *capacity = c->capacity;
  return c->memory;
}

void ltt_standin_channel_set_after_header_pad(struct ltt_trace* trace,
                                              enum ltt_channel_index channel, size_t pad) {
  pthread_mutex_lock(&standin_mutex);
  trace->channels[channel]->after_header_pad = pad;
  pthread_mutex_unlock(&standin_mutex);
}

unsigned long ltt_standin_reservations(void) {
  pthread_mutex_lock(&standin_mutex);
  const unsigned long count = reservations;
  pthread_mutex_unlock(&standin_mutex);
  return count;
}

void ltt_standin_reset(void) {
  pthread_mutex_lock(&standin_mutex);
  /* Detaches the trace list under the lock and frees it after unlocking; the markers are rebuilt
     at once from the built-in table. */
  struct ltt_trace* t = ltt_traces.head;
  ltt_traces.head = NULL;
  ltt_traces.num_active_traces = 0;
  free_markers();
  markers_loaded = 0;
  load_markers();
  next_timestamp = LTT_STANDIN_FIRST_TIMESTAMP;
  reservations = 0;
  memset(ltt_nesting, 0, sizeof ltt_nesting);
  pthread_mutex_unlock(&standin_mutex);
  while (t != NULL) {
    struct ltt_trace* next = t->next;
    free_trace((struct standin_trace*)t);
    t = next;
  }
  /* Only the calling thread's preemption count is cleared; other threads keep theirs. */
  kernel_standin_preempt_count = 0;
}
