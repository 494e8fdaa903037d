/* The kernel-side stand-in of the tracer: what its parts share.
 *
 * ltt-tracer-standin.ko (ltt_standin_module.c) plays a kernel that carries
 * the tracer, so that the probe modules load into a stock kernel and write
 * their events:
 * - ltt_markers.c: the instrumented kernel's markers (name and format),
 *   marker_set_probe() and marker_remove_probe(), and firing a marker, which
 *   logs the firing and calls its probe;
 * - ltt_traces.c: ltt_traces, ltt_nesting and a memory transport that records
 *   every reservation (which firing made it, with the nesting and
 *   preemption counts of that moment);
 * - ltt_kernel_hooks.c: fires the markers where the running kernel does the
 *   matching thing (kprobes and the address notifier), while armed;
 * - ltt_control.c: the debugfs files "control", "markers", "firings" and
 *   "records" under ltt-standin/, through which a test drives and reads it.
 *
 * Firings are tracked on one stack, so a test runs the kernel on one
 * processor: a firing that interrupts another nests on the stack.
 */
#ifndef KDL_PLATFORM_TRACER_KERNEL_LTT_STANDIN_H_
#define KDL_PLATFORM_TRACER_KERNEL_LTT_STANDIN_H_

#include <linux/if.h>
#include <linux/srcu.h>
#include <linux/types.h>

#include "../ltt_tracer.h"

/* The markers of the instrumented kernel, in the order of its table. */
enum ltt_marker_id {
  LTT_NET_SOCKET_CREATE,
  LTT_NET_SOCKET_SENDMSG,
  LTT_NET_SOCKET_RECVMSG,
  LTT_NET_DEV_RECEIVE,
  LTT_NET_DEV_XMIT,
  LTT_NET_INSERT_IFA,
  LTT_NET_DEL_IFA,
  LTT_KERNEL_TRAP_ENTRY,
  LTT_KERNEL_TRAP_EXIT,
  LTT_KERNEL_SYSCALL_ENTRY,
  LTT_KERNEL_SYSCALL_EXIT,
  LTT_IPC_CALL,
  LTT_MM_HANDLE_FAULT_ENTRY,
  LTT_MM_HANDLE_FAULT_EXIT,
  LTT_MM_PAGE_ALLOC,
  LTT_MM_PAGE_FREE,
  LTT_MM_SWAP_IN,
  LTT_MM_SWAP_OUT,
  LTT_MM_FILEMAP_WAIT_START,
  LTT_MM_FILEMAP_WAIT_END,
  LTT_IPC_MSG_CREATE,
  LTT_IPC_SEM_CREATE,
  LTT_IPC_SHM_CREATE,
  LTT_MARKER_COUNT,
};

#define LTT_FORMAT_MAX 48

struct ltt_marker {
  const char* name;
  const char* builtin_format;
  char format[LTT_FORMAT_MAX]; /* what the kernel carries now */
  bool present;                /* false: a kernel built without it */
  marker_probe_func* probe;    /* NULL when none is connected */
};

extern struct ltt_marker ltt_markers[LTT_MARKER_COUNT];
extern struct srcu_struct ltt_marker_srcu;

/* What a firing passed and what its probe should have read from the objects
 * behind its pointers, so that a test can tell what the event must hold. */
struct ltt_firing_facts {
  u64 arg[2];
  u64 fact[3];
  char label[IFNAMSIZ];
};

/* One logged firing: a probe was called. */
struct ltt_firing {
  u32 seq; /* 1, 2, ... since the log was cleared */
  u16 marker;
  bool done;
  bool nesting_restored; /* ltt_nesting back to its value before the call */
  bool preempt_restored; /* preemption count likewise */
  struct ltt_firing_facts facts;
};

#define LTT_FIRING_LOG_SIZE 4096

/* Starts a firing of `marker` whose probe is about to be called: logs it
 * and pushes it, with the nesting and preemption counts of now, so that
 * reservations till ltt_firing_end() are tied to it. NULL when the log is
 * full (counted as an overflow). */
struct ltt_firing* ltt_firing_begin(enum ltt_marker_id marker,
                                    const struct ltt_firing_facts* facts);
void ltt_firing_end(struct ltt_firing* firing);

/* The firing in progress and the counts it started with: for the
 * transport's records. Returns 0 when no firing is in progress. */
u32 ltt_firing_current(unsigned int* base_nesting, int* base_preempt);

/* Calls the probe of `marker` (when one is connected) with the marker's
 * format and the arguments, logging the firing with `facts`. */
#define LTT_FIRE(marker, facts, ...)                                      \
  do {                                                                    \
    int ltt_srcu_ = srcu_read_lock(&ltt_marker_srcu);                     \
    marker_probe_func* ltt_probe_ = READ_ONCE(ltt_markers[marker].probe); \
    if (ltt_probe_ != NULL) {                                             \
      struct ltt_firing* ltt_firing_ = ltt_firing_begin(marker, facts);   \
      ltt_probe_(ltt_markers[marker].format, ##__VA_ARGS__);              \
      ltt_firing_end(ltt_firing_);                                        \
    }                                                                     \
    srcu_read_unlock(&ltt_marker_srcu, ltt_srcu_);                        \
  } while (0)

/* Fires `marker` with up to two plain values, as its format reads them
 * (pointer markers with a null object for pointers). Returns 0, or -EINVAL. */
int ltt_fire_plain(enum ltt_marker_id marker, u64 first, u64 second);

/* The firing log; the returned pointer is valid under ltt_log_lock. */
void ltt_log_clear(void);
extern spinlock_t ltt_log_lock;
extern struct ltt_firing* ltt_log;
extern u32 ltt_log_count;
extern u32 ltt_log_overflow;

int ltt_marker_find(const char* name);
/* Gives a marker another format, takes it out of the kernel, or puts every
 * marker back as built. Returns 0 or -EINVAL / -EBUSY (a probe is connected). */
int ltt_marker_set_format(int marker, const char* format);
int ltt_marker_set_absent(int marker);
void ltt_markers_restore(void);
/* Hold the marker table against connecting and removing probes. */
void ltt_markers_lock(void);
void ltt_markers_unlock(void);

/* ---- traces (ltt_traces.c) ---- */

int ltt_trace_create(const char* name, size_t after_header_pad);
int ltt_trace_start(const char* name, bool active);
int ltt_trace_destroy(const char* name);
void ltt_traces_destroy_all(void);
/* Empties every channel (records gone, memory filled again). */
void ltt_traces_clear(void);
struct seq_file;
void ltt_traces_show(struct seq_file* m);

#define LTT_CHANNEL_FILL 0xA5

/* ---- kernel hooks (ltt_kernel_hooks.c) ---- */

int ltt_hooks_init(void);
void ltt_hooks_exit(void);
void ltt_hooks_arm(bool armed);

/* ---- debugfs (ltt_control.c) ---- */

int ltt_control_init(void);
void ltt_control_exit(void);

#endif /* KDL_PLATFORM_TRACER_KERNEL_LTT_STANDIN_H_ */
