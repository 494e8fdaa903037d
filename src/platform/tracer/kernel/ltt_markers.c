/* The instrumented kernel's markers: connecting and removing probes, and
 * firing a marker with its firing logged. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/net.h>
#include <linux/preempt.h>
#include <linux/ptrace.h>
#include <linux/slab.h>
#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "ltt_standin.h"

/* Entries are placed by enum index, so the table matches ltt_marker_id whatever order they are
   written in. format starts as a copy of the builtin_format literal, which ltt_markers_restore()
   copies back. */
#define MARKER(id, text, fmt) \
  [id] = {.name = text, .builtin_format = fmt, .format = fmt, .present = true}

struct ltt_marker ltt_markers[LTT_MARKER_COUNT] = {
    MARKER(LTT_NET_SOCKET_CREATE, "net_socket_create", "struct socket %p %d"),
    MARKER(LTT_NET_SOCKET_SENDMSG, "net_socket_sendmsg", "struct socket %p %zu"),
    MARKER(LTT_NET_SOCKET_RECVMSG, "net_socket_recvmsg", "struct socket %p %zu"),
    MARKER(LTT_NET_DEV_RECEIVE, "net_dev_receive", "struct sk_buff %p"),
    MARKER(LTT_NET_DEV_XMIT, "net_dev_xmit", "struct sk_buff %p"),
    MARKER(LTT_NET_INSERT_IFA, "net_insert_ifa", "struct in_ifaddr %p"),
    MARKER(LTT_NET_DEL_IFA, "net_del_ifa", "struct in_ifaddr %p"),
    MARKER(LTT_KERNEL_TRAP_ENTRY, "kernel_trap_entry", "%d struct pt_regs %p"),
    MARKER(LTT_KERNEL_TRAP_EXIT, "kernel_trap_exit", " "),
    MARKER(LTT_KERNEL_SYSCALL_ENTRY, "kernel_syscall_entry", "%d struct pt_regs %p"),
    MARKER(LTT_KERNEL_SYSCALL_EXIT, "kernel_syscall_exit", " "),
    MARKER(LTT_IPC_CALL, "ipc_call", "%u %d"),
    MARKER(LTT_MM_HANDLE_FAULT_ENTRY, "mm_handle_fault_entry", "%lu %ld"),
    MARKER(LTT_MM_HANDLE_FAULT_EXIT, "mm_handle_fault_exit", " "),
    MARKER(LTT_MM_PAGE_ALLOC, "mm_page_alloc", "%u %p"),
    MARKER(LTT_MM_PAGE_FREE, "mm_page_free", "%u %p"),
    MARKER(LTT_MM_SWAP_IN, "mm_swap_in", "%lu"),
    MARKER(LTT_MM_SWAP_OUT, "mm_swap_out", "%p"),
    MARKER(LTT_MM_FILEMAP_WAIT_START, "mm_filemap_wait_start", "%p"),
    MARKER(LTT_MM_FILEMAP_WAIT_END, "mm_filemap_wait_end", "%p"),
    MARKER(LTT_IPC_MSG_CREATE, "ipc_msg_create", "%d %d"),
    MARKER(LTT_IPC_SEM_CREATE, "ipc_sem_create", "%d %d"),
    MARKER(LTT_IPC_SHM_CREATE, "ipc_shm_create", "%d %d"),
};

/* Probes are called inside an SRCU read section, so that they may run
 * preemptible (a probe must disable preemption itself) and removing one
 * still waits for every call in flight. */
struct srcu_struct ltt_marker_srcu;

/* Serializes every change to a marker's probe, format and present flag. LTT_FIRE reads probe
   without it. */
static DEFINE_MUTEX(markers_mutex);

/* Linear search by exact name. It returns the enum index, or -1 when no marker has that name. */
int ltt_marker_find(const char* name) {
  int i;
  for (i = 0; i < LTT_MARKER_COUNT; i++)
    if (strcmp(ltt_markers[i].name, name) == 0) return i;
  return -1;
}

/* Connects only when the marker exists, is present, has no probe yet and its current format equals
   format byte for byte. It returns 1 then and 0 otherwise. For example, once
   ltt_marker_set_format() has changed a marker's format, a probe asking for the built-in format is
   refused. */
int marker_set_probe(const char* name, const char* format, marker_probe_func* probe) {
  int marker, connected = 0;

  if (name == NULL || format == NULL || probe == NULL) return 0;
  mutex_lock(&markers_mutex);
  marker = ltt_marker_find(name);
  if (marker >= 0 && ltt_markers[marker].present && ltt_markers[marker].probe == NULL &&
      strcmp(ltt_markers[marker].format, format) == 0) {
    /* WRITE_ONCE pairs with the READ_ONCE in LTT_FIRE, which reads probe outside the mutex. */
    WRITE_ONCE(ltt_markers[marker].probe, probe);
    connected = 1;
  }
  mutex_unlock(&markers_mutex);
  return connected;
}
EXPORT_SYMBOL_GPL(marker_set_probe);

/* Clears every marker whose probe is probe and returns how many were cleared. A NULL probe clears
   none but still waits for the firings in progress. */
int marker_remove_probe(marker_probe_func* probe) {
  int i, removed = 0;

  mutex_lock(&markers_mutex);
  for (i = 0; i < LTT_MARKER_COUNT; i++) {
    if (probe != NULL && ltt_markers[i].probe == probe) {
      WRITE_ONCE(ltt_markers[i].probe, NULL);
      removed++;
    }
  }
  mutex_unlock(&markers_mutex);
  /* No call of the probe is still running once this returns. */
  synchronize_srcu(&ltt_marker_srcu);
  return removed;
}
EXPORT_SYMBOL_GPL(marker_remove_probe);

void ltt_markers_lock(void) { mutex_lock(&markers_mutex); }
void ltt_markers_unlock(void) { mutex_unlock(&markers_mutex); }

/* The format must be shorter than LTT_FORMAT_MAX so it fits with its terminator. A marker with a
   probe connected keeps its format, and the call returns -EBUSY. */
int ltt_marker_set_format(int marker, const char* format) {
  int result = 0;
  if (marker < 0 || marker >= LTT_MARKER_COUNT || strlen(format) >= LTT_FORMAT_MAX) return -EINVAL;
  mutex_lock(&markers_mutex);
  if (ltt_markers[marker].probe != NULL)
    result = -EBUSY;
  else
    strscpy(ltt_markers[marker].format, format, LTT_FORMAT_MAX);
  mutex_unlock(&markers_mutex);
  return result;
}

/* An absent marker refuses marker_set_probe() until ltt_markers_restore() makes it present again. */
int ltt_marker_set_absent(int marker) {
  int result = 0;
  if (marker < 0 || marker >= LTT_MARKER_COUNT) return -EINVAL;
  mutex_lock(&markers_mutex);
  if (ltt_markers[marker].probe != NULL)
    result = -EBUSY;
  else
    ltt_markers[marker].present = false;
  mutex_unlock(&markers_mutex);
  return result;
}

/* Markers with a probe connected keep their format and presence. All others go back to present
   with their built-in format. */
void ltt_markers_restore(void) {
  int i;
  mutex_lock(&markers_mutex);
  for (i = 0; i < LTT_MARKER_COUNT; i++) {
    if (ltt_markers[i].probe != NULL) continue;
    ltt_markers[i].present = true;
    strscpy(ltt_markers[i].format, ltt_markers[i].builtin_format, LTT_FORMAT_MAX);
  }
  mutex_unlock(&markers_mutex);
}

/* ---- the firing log ---- */

DEFINE_SPINLOCK(ltt_log_lock);
/* ltt_standin_init() allocates LTT_FIRING_LOG_SIZE entries. The first ltt_log_count of them are in
   use. */
struct ltt_firing* ltt_log;
u32 ltt_log_count;
/* Counts firings that found the log full or the stack at FIRING_DEPTH and so were not logged. */
u32 ltt_log_overflow;

/* Firings in progress, innermost last. */
#define FIRING_DEPTH 8
/* nesting and preempt hold this processor's ltt_nesting value and the preemption count from when
   the firing began. */
struct firing_frame {
  struct ltt_firing* firing;
  unsigned int nesting;
  int preempt;
};
/* The first firing_depth entries are in use, innermost at firing_depth - 1. ltt_log_lock guards
   both. */
static struct firing_frame firing_stack[FIRING_DEPTH];
static int firing_depth;

/* Resetting the count makes the next firing seq 1 again. New firings overwrite the old entries
   from the start. */
void ltt_log_clear(void) {
  unsigned long flags;
  spin_lock_irqsave(&ltt_log_lock, flags);
  ltt_log_count = 0;
  ltt_log_overflow = 0;
  spin_unlock_irqrestore(&ltt_log_lock, flags);
}

struct ltt_firing* ltt_firing_begin(enum ltt_marker_id marker,
                                    const struct ltt_firing_facts* facts) {
  struct ltt_firing* firing = NULL;
  /* Read before taking the spinlock, which raises the preemption count itself, so the recorded
     value is the caller's. */
  int preempt = preempt_count();
  unsigned long flags;

  spin_lock_irqsave(&ltt_log_lock, flags);
  /* A full log and a stack FIRING_DEPTH deep both count as an overflow and return NULL.
     ltt_firing_end() ignores NULL, while the probe is still called. */
  if (ltt_log_count < LTT_FIRING_LOG_SIZE && firing_depth < FIRING_DEPTH) {
    firing = &ltt_log[ltt_log_count++];
    memset(firing, 0, sizeof *firing);
    /* seq is the count after the increment, so the first firing after a clear is 1 and 0 stays
       free to mean no firing. */
    firing->seq = ltt_log_count;
    firing->marker = (u16)marker;
    firing->facts = *facts;
    firing_stack[firing_depth].firing = firing;
    firing_stack[firing_depth].nesting = ltt_nesting[raw_smp_processor_id()];
    firing_stack[firing_depth].preempt = preempt;
    firing_depth++;
  } else {
    ltt_log_overflow++;
  }
  spin_unlock_irqrestore(&ltt_log_lock, flags);
  return firing;
}

void ltt_firing_end(struct ltt_firing* firing) {
  /* Read before the lock, for the same reason as in ltt_firing_begin(). */
  int preempt = preempt_count();
  unsigned long flags;

  if (firing == NULL) return;
  spin_lock_irqsave(&ltt_log_lock, flags);
  /* Only the innermost firing is popped. A firing that is not on top keeps done false. */
  if (firing_depth > 0 && firing_stack[firing_depth - 1].firing == firing) {
    struct firing_frame* frame = &firing_stack[--firing_depth];
    /* nesting_restored is true when the probe left this processor's ltt_nesting as it found it. */
    firing->nesting_restored = ltt_nesting[raw_smp_processor_id()] == frame->nesting;
    firing->preempt_restored = preempt == frame->preempt;
    firing->done = true;
  }
  spin_unlock_irqrestore(&ltt_log_lock, flags);
}

/* Returns the innermost firing's seq and writes its starting counts. With no firing in progress it
   returns 0 and leaves both outputs as the caller set them. */
u32 ltt_firing_current(unsigned int* base_nesting, int* base_preempt) {
  u32 seq = 0;
  unsigned long flags;

  spin_lock_irqsave(&ltt_log_lock, flags);
  if (firing_depth > 0) {
    seq = firing_stack[firing_depth - 1].firing->seq;
    *base_nesting = firing_stack[firing_depth - 1].nesting;
    *base_preempt = firing_stack[firing_depth - 1].preempt;
  }
  spin_unlock_irqrestore(&ltt_log_lock, flags);
  return seq;
}

/* ---- firing on demand ---- */

int ltt_fire_plain(enum ltt_marker_id marker, u64 first, u64 second) {
  /* first and second are cast to the argument types each marker's built-in format lists. Pointer
     objects are passed as NULL, with arg[0] zeroed to match. For example, LTT_IPC_CALL with 2 and
     5 calls the probe with (unsigned int)2 and (int)5. */
  struct ltt_firing_facts facts = {.arg = {first, second}};
  void* pointer = (void*)(unsigned long)second;

  switch (marker) {
    case LTT_NET_SOCKET_CREATE:
      facts.arg[0] = 0;
      LTT_FIRE(marker, &facts, (struct socket*)NULL, (int)second);
      return 0;
    case LTT_NET_SOCKET_SENDMSG:
    case LTT_NET_SOCKET_RECVMSG:
      facts.arg[0] = 0;
      LTT_FIRE(marker, &facts, (struct socket*)NULL, (size_t)second);
      return 0;
    case LTT_NET_DEV_RECEIVE:
    case LTT_NET_DEV_XMIT:
    case LTT_NET_INSERT_IFA:
    case LTT_NET_DEL_IFA:
      facts.arg[0] = 0;
      LTT_FIRE(marker, &facts, (void*)NULL);
      return 0;
    case LTT_KERNEL_TRAP_ENTRY:
    case LTT_KERNEL_SYSCALL_ENTRY:
      facts.arg[1] = 0; /* no register set: program counter 0 */
      LTT_FIRE(marker, &facts, (int)first, (struct pt_regs*)NULL);
      return 0;
    case LTT_KERNEL_TRAP_EXIT:
    case LTT_KERNEL_SYSCALL_EXIT:
    case LTT_MM_HANDLE_FAULT_EXIT:
      LTT_FIRE(marker, &facts);
      return 0;
    case LTT_IPC_CALL:
      LTT_FIRE(marker, &facts, (unsigned int)first, (int)second);
      return 0;
    case LTT_MM_HANDLE_FAULT_ENTRY:
      LTT_FIRE(marker, &facts, (unsigned long)first, (long)second);
      return 0;
    case LTT_MM_PAGE_ALLOC:
    case LTT_MM_PAGE_FREE:
      LTT_FIRE(marker, &facts, (unsigned int)first, pointer);
      return 0;
    case LTT_MM_SWAP_IN:
      LTT_FIRE(marker, &facts, (unsigned long)first);
      return 0;
    case LTT_MM_SWAP_OUT:
    case LTT_MM_FILEMAP_WAIT_START:
    case LTT_MM_FILEMAP_WAIT_END:
      LTT_FIRE(marker, &facts, (void*)(unsigned long)first);
      return 0;
    case LTT_IPC_MSG_CREATE:
    case LTT_IPC_SEM_CREATE:
    case LTT_IPC_SHM_CREATE:
      LTT_FIRE(marker, &facts, (int)first, (int)second);
      return 0;
    /* LTT_MARKER_COUNT, or any value outside the enum, fires nothing. */
    default:
      return -EINVAL;
  }
}
