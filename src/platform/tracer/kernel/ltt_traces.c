/* The tracer's list of traces, its nesting counter and a memory transport
 * that records every reservation, so that a test reads back what a probe
 * wrote, into which trace and channel, for which firing and how. */
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/preempt.h>
#include <linux/rcupdate.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "ltt_standin.h"

struct ltt_trace_list ltt_traces;
EXPORT_SYMBOL_GPL(ltt_traces);
unsigned int ltt_nesting[NR_CPUS];
EXPORT_SYMBOL_GPL(ltt_nesting);

#define CHANNEL_CAPACITY (64 * 1024)
#define CHANNEL_RECORDS 1024
#define TRACE_NAME_MAX 32
#define FIRST_TIMESTAMP 0x1122334455667700ull

/* One reservation. */
struct ltt_record {
  size_t offset; /* of the slot in the channel's memory */
  u64 timestamp;
  size_t data_size;
  size_t before, after, header_size;
  u32 firing;        /* seq of the firing in progress, 0 for none */
  int nesting_raise; /* ltt_nesting[cpu] then, less its value when the firing began */
  int preempt_raise; /* preemption count then, less its value when the firing began */
  bool committed;
};

struct ltt_channel {
  u8* memory;
  size_t used;
  size_t after_header_pad;
  struct ltt_record* records;
  size_t count;
  size_t lost; /* reservations refused for want of room */
};

struct standin_trace {
  struct ltt_trace trace; /* first: a pointer to it is one to the whole */
  char name[TRACE_NAME_MAX];
  struct ltt_channel channels[LTT_CHANNEL_COUNT];
};

/* Guards the list's changes (process context); reserve and commit take the
 * spinlock, which may be taken in any context. */
static DEFINE_MUTEX(traces_mutex);
static DEFINE_SPINLOCK(transport_lock);
static u64 next_timestamp = FIRST_TIMESTAMP;

static void* standin_reserve(struct ltt_trace* trace, struct ltt_channel* channel, size_t data_size,
                             u64* timestamp, size_t* before, size_t* after, size_t* header_size) {
  unsigned int base_nesting = 0;
  int base_preempt = 0;
  int preempt = preempt_count();
  unsigned int nesting = ltt_nesting[raw_smp_processor_id()];
  u32 firing = ltt_firing_current(&base_nesting, &base_preempt);
  struct ltt_record* record;
  size_t pad, total;
  unsigned long flags;
  void* slot = NULL;

  (void)trace;
  spin_lock_irqsave(&transport_lock, flags);
  pad = (4 - (channel->used & 3)) & 3;
  total = pad + LTT_PROBE_EVENT_HEADER_SIZE + channel->after_header_pad + data_size;
  if (channel->count >= CHANNEL_RECORDS || total > CHANNEL_CAPACITY - channel->used) {
    channel->lost++;
  } else {
    record = &channel->records[channel->count++];
    record->offset = channel->used;
    record->timestamp = next_timestamp++;
    record->data_size = data_size;
    record->before = pad;
    record->after = channel->after_header_pad;
    record->header_size = LTT_PROBE_EVENT_HEADER_SIZE;
    record->firing = firing;
    record->nesting_raise = (int)(nesting - base_nesting);
    record->preempt_raise = preempt - base_preempt;
    record->committed = false;
    slot = channel->memory + channel->used;
    channel->used += total;
    *timestamp = record->timestamp;
    *before = record->before;
    *after = record->after;
    *header_size = record->header_size;
  }
  spin_unlock_irqrestore(&transport_lock, flags);
  return slot;
}

static void standin_commit(struct ltt_trace* trace, struct ltt_channel* channel, void* slot) {
  size_t i, offset = (u8*)slot - channel->memory;
  unsigned long flags;

  (void)trace;
  spin_lock_irqsave(&transport_lock, flags);
  for (i = channel->count; i-- > 0;) {
    if (channel->records[i].offset == offset) {
      channel->records[i].committed = true;
      break;
    }
  }
  spin_unlock_irqrestore(&transport_lock, flags);
}

static const struct ltt_transport_ops standin_ops = {
    .reserve = standin_reserve,
    .commit = standin_commit,
};

/* REQUIRES: traces_mutex held. */
static struct standin_trace* find_trace(const char* name) {
  struct ltt_trace* trace;
  for (trace = ltt_traces.head; trace != NULL; trace = trace->next) {
    struct standin_trace* st = container_of(trace, struct standin_trace, trace);
    if (strcmp(st->name, name) == 0) return st;
  }
  return NULL;
}

/* REQUIRES: traces_mutex held. */
static void count_active(void) {
  struct ltt_trace* trace;
  unsigned int active = 0;
  for (trace = ltt_traces.head; trace != NULL; trace = trace->next) active += trace->active != 0;
  WRITE_ONCE(ltt_traces.num_active_traces, active);
}

static void free_trace(struct standin_trace* st) {
  int c;
  for (c = 0; c < LTT_CHANNEL_COUNT; c++) {
    vfree(st->channels[c].memory);
    vfree(st->channels[c].records);
  }
  kfree(st);
}

int ltt_trace_create(const char* name, size_t after_header_pad) {
  struct standin_trace* st;
  struct ltt_trace** end;
  int c;

  if (name[0] == '\0' || strlen(name) >= TRACE_NAME_MAX || after_header_pad > 64) return -EINVAL;
  st = kzalloc(sizeof *st, GFP_KERNEL);
  if (st == NULL) return -ENOMEM;
  strscpy(st->name, name, TRACE_NAME_MAX);
  st->trace.ops = &standin_ops;
  for (c = 0; c < LTT_CHANNEL_COUNT; c++) {
    st->channels[c].memory = vmalloc(CHANNEL_CAPACITY);
    st->channels[c].records = vzalloc(sizeof(struct ltt_record) * CHANNEL_RECORDS);
    if (st->channels[c].memory == NULL || st->channels[c].records == NULL) {
      free_trace(st);
      return -ENOMEM;
    }
    memset(st->channels[c].memory, LTT_CHANNEL_FILL, CHANNEL_CAPACITY);
    st->channels[c].after_header_pad = after_header_pad;
    st->trace.channels[c] = &st->channels[c];
  }
  mutex_lock(&traces_mutex);
  if (find_trace(name) != NULL) {
    mutex_unlock(&traces_mutex);
    free_trace(st);
    return -EEXIST;
  }
  for (end = &ltt_traces.head; *end != NULL; end = &(*end)->next) {
  }
  /* Probes walk the list without the mutex: publish the trace whole. */
  smp_store_release(end, &st->trace);
  mutex_unlock(&traces_mutex);
  return 0;
}

int ltt_trace_start(const char* name, bool active) {
  struct standin_trace* st;
  int result = -ENOENT;

  mutex_lock(&traces_mutex);
  st = find_trace(name);
  if (st != NULL) {
    WRITE_ONCE(st->trace.active, active);
    count_active();
    result = 0;
  }
  mutex_unlock(&traces_mutex);
  return result;
}

/* REQUIRES: traces_mutex held. Unlinks the trace and waits until no probe
 * can still be walking it (probes walk with preemption disabled). */
static void unlink_trace(struct standin_trace* st) {
  struct ltt_trace** link;
  for (link = &ltt_traces.head; *link != NULL; link = &(*link)->next) {
    if (*link == &st->trace) {
      WRITE_ONCE(*link, st->trace.next);
      break;
    }
  }
  st->trace.active = 0;
  count_active();
  synchronize_rcu();
}

int ltt_trace_destroy(const char* name) {
  struct standin_trace* st;

  mutex_lock(&traces_mutex);
  st = find_trace(name);
  if (st != NULL) unlink_trace(st);
  mutex_unlock(&traces_mutex);
  if (st == NULL) return -ENOENT;
  free_trace(st);
  return 0;
}

void ltt_traces_destroy_all(void) {
  mutex_lock(&traces_mutex);
  while (ltt_traces.head != NULL) {
    struct standin_trace* st = container_of(ltt_traces.head, struct standin_trace, trace);
    unlink_trace(st);
    free_trace(st);
  }
  mutex_unlock(&traces_mutex);
}

void ltt_traces_clear(void) {
  struct ltt_trace* trace;
  unsigned long flags;
  int c;

  mutex_lock(&traces_mutex);
  spin_lock_irqsave(&transport_lock, flags);
  for (trace = ltt_traces.head; trace != NULL; trace = trace->next) {
    for (c = 0; c < LTT_CHANNEL_COUNT; c++) {
      struct ltt_channel* channel = trace->channels[c];
      memset(channel->memory, LTT_CHANNEL_FILL, channel->used);
      channel->used = 0;
      channel->count = 0;
      channel->lost = 0;
    }
  }
  spin_unlock_irqrestore(&transport_lock, flags);
  mutex_unlock(&traces_mutex);
}

/* One line per reservation:
 *   R trace channel firing committed nesting_raise preempt_raise timestamp
 *     data_size before after header_size bytes
 * where bytes are the header, the padding after it and the payload, in hex;
 * then per channel "L trace channel lost". Numbers in decimal but the time
 * stamp (hex). */
void ltt_traces_show(struct seq_file* m) {
  struct ltt_trace* trace;
  size_t i, b;
  int c;

  mutex_lock(&traces_mutex);
  for (trace = ltt_traces.head; trace != NULL; trace = trace->next) {
    struct standin_trace* st = container_of(trace, struct standin_trace, trace);
    for (c = 0; c < LTT_CHANNEL_COUNT; c++) {
      struct ltt_channel* channel = &st->channels[c];
      for (i = 0; i < channel->count; i++) {
        const struct ltt_record* r = &channel->records[i];
        const u8* bytes = channel->memory + r->offset + r->before;
        size_t length = r->header_size + r->after + r->data_size;
        seq_printf(m, "R %s %d %u %d %d %d %llx %zu %zu %zu %zu ", st->name, c, r->firing,
                   r->committed, r->nesting_raise, r->preempt_raise, r->timestamp, r->data_size,
                   r->before, r->after, r->header_size);
        for (b = 0; b < length; b++) seq_printf(m, "%02x", bytes[b]);
        seq_putc(m, '\n');
      }
      seq_printf(m, "L %s %d %zu\n", st->name, c, channel->lost);
    }
  }
  mutex_unlock(&traces_mutex);
}
