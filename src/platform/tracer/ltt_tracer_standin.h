/* The user-space stand-in of the kernel tracer that probe modules use
 * (ltt_tracer.h): the test side.
 *
 * The stand-in is a kernel with a fixed set of markers (the instrumented
 * kernel's, listed in ltt_tracer_standin.c; tests may delete or add some),
 * a list of traces that tests (or the netlink peer, for trace-control)
 * create, start, stop and destroy, and a memory transport: each trace has
 * one memory channel per channel index, filled with LTT_STANDIN_FILL when
 * created, in which reservations follow each other. Every reservation is
 * recorded (where, its time stamp and paddings, whether it was committed,
 * and the nesting and preemption counts at that moment), so that tests read
 * back exactly what a probe wrote and how.
 *
 * Reservations: the header starts on a multiple of 4 within the channel
 * (0 to 3 bytes of padding before it), the header is
 * LTT_PROBE_EVENT_HEADER_SIZE bytes, the padding after it is the channel's
 * `after_header_pad` (0 unless a test sets it), and time stamps count up
 * from LTT_STANDIN_FIRST_TIMESTAMP by one per reservation.
 *
 * Threads: every function here takes one process-wide lock, and so do the
 * transport's reserve and commit. Traces must not be created, destroyed,
 * started or stopped while a probe runs in another thread (the kernel's
 * rule, see ltt_tracer.h); tests fire markers from one thread.
 *
 * Compiles as C (C11 or later) and C++.
 */
#ifndef KDL_PLATFORM_TRACER_LTT_TRACER_STANDIN_H_
#define KDL_PLATFORM_TRACER_LTT_TRACER_STANDIN_H_

#include <stddef.h>
#include <stdint.h>

#include "ltt_tracer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LTT_STANDIN_FILL 0xA5
#define LTT_STANDIN_FIRST_TIMESTAMP 0x1122334455667700ull
#define LTT_STANDIN_DEFAULT_CAPACITY 65536u
#define LTT_STANDIN_MAX_NAME 255 /* longest trace name and type */

/* Back to the start: no trace, the instrumented kernel's markers with no
 * probe, counters and time stamps from the start, nesting and the calling
 * thread's preemption count 0. Facility id variables are left alone. */
void ltt_standin_reset(void);

/* ---- markers ---- */

/* Adds marker `name` with `format` to the kernel. Returns 0, EEXIST when the
 * kernel has it already, ENOMEM. */
int ltt_standin_marker_add(const char* name, const char* format);

/* Removes marker `name` from the kernel (a kernel built without it), with
 * its probe. Returns 0 or ENOENT. */
int ltt_standin_marker_delete(const char* name);

/* The probe connected to marker `name`, or NULL when it has none or the
 * kernel lacks the marker. */
marker_probe_func* ltt_standin_marker_probe(const char* name);

/* The format of marker `name`, or NULL when the kernel lacks it. The text
 * lives until the marker is deleted or the stand-in reset. */
const char* ltt_standin_marker_format(const char* name);

/* How many markers have a probe connected. */
int ltt_standin_markers_connected(void);

/* Fires marker `name` as the kernel's instrumentation does: when a probe is
 * connected, calls it with the marker's format and the arguments. `name`
 * must be a marker of the kernel; the arguments must match its format. */
#define LTT_STANDIN_MARK(name, ...)                                         \
  do {                                                                      \
    marker_probe_func* ltt_standin_probe_ = ltt_standin_marker_probe(name); \
    if (ltt_standin_probe_ != NULL)                                         \
      ltt_standin_probe_(ltt_standin_marker_format(name), __VA_ARGS__);     \
  } while (0)

/* For markers without arguments (format " "). */
#define LTT_STANDIN_MARK0(name)                                                          \
  do {                                                                                   \
    marker_probe_func* ltt_standin_probe_ = ltt_standin_marker_probe(name);              \
    if (ltt_standin_probe_ != NULL) ltt_standin_probe_(ltt_standin_marker_format(name)); \
  } while (0)

/* ---- traces ---- */

/* Creates the inactive trace `name` of transport type `type` at the end of
 * ltt_traces, with memory channels of `capacity` bytes each. Returns 0, or
 * EINVAL (name or type empty, NULL or longer than LTT_STANDIN_MAX_NAME),
 * EEXIST (a trace of that name exists), ENOMEM. */
int ltt_standin_trace_create(const char* name, const char* type, size_t capacity);

/* Start (activate), stop (deactivate), destroy (stop and remove) the trace
 * `name`. Return 0, or ENOENT when there is no such trace. Starting an
 * active trace or stopping an inactive one changes nothing. */
int ltt_standin_trace_start(const char* name);
int ltt_standin_trace_stop(const char* name);
int ltt_standin_trace_destroy(const char* name);

/* The trace `name`, or NULL. Valid until it is destroyed or the stand-in
 * reset. */
struct ltt_trace* ltt_standin_trace_find(const char* name);

/* The transport type the trace was created with ("" for NULL). */
const char* ltt_standin_trace_type(const struct ltt_trace* trace);

/* One reservation in a channel. */
struct ltt_standin_record {
  size_t offset;            /* of the slot within the channel's memory */
  uint64_t timestamp;       /* the time stamp reserve returned */
  size_t data_size;         /* the payload size asked for */
  size_t before_header_pad; /* as reserve returned them */
  size_t after_header_pad;
  size_t header_size;
  int committed;        /* non-zero once committed */
  unsigned int nesting; /* ltt_nesting[0] when reserved */
  int preempt_count;    /* the reserving thread's preemption count then */
};

/* The reservations of `channel` of `trace` in order, in *records (NULL when
 * there are none); returns their number. The array stays valid until the
 * next reservation in that channel, its trace's destruction or a reset. */
size_t ltt_standin_channel_records(const struct ltt_trace* trace, enum ltt_channel_index channel,
                                   const struct ltt_standin_record** records);

/* The memory of `channel` of `trace`; its size in *capacity. Valid as long as
 * the trace. */
const uint8_t* ltt_standin_channel_memory(const struct ltt_trace* trace,
                                          enum ltt_channel_index channel, size_t* capacity);

/* Sets the padding that reservations in the channel put between header and
 * payload (normally 0). */
void ltt_standin_channel_set_after_header_pad(struct ltt_trace* trace,
                                              enum ltt_channel_index channel, size_t pad);

/* Reservations asked for (successful or not) in all traces since the reset. */
unsigned long ltt_standin_reservations(void);

#ifdef __cplusplus
}
#endif

#endif /* KDL_PLATFORM_TRACER_LTT_TRACER_STANDIN_H_ */
