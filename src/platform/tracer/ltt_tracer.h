/* The kernel tracer as probe modules use it: markers, the list of traces
 * with their active flags, the nesting counter, each trace's transport
 * (reserve and commit) and channels, and the facility id variables that the
 * facility loader modules export.
 *
 * A kernel carrying the tracer exports these symbols to modules with these
 * declarations; in user space the stand-in (ltt_tracer_standin.c, controlled
 * through ltt_tracer_standin.h) defines them. The header compiles in a kernel
 * build (__KERNEL__ defined) and as user-space C (C11 or later) and C++.
 *
 * Rules that the tracer keeps and probes rely on:
 * - `ltt_traces` changes only while no probe can be walking it: a probe
 *   walks it with preemption disabled, and the tracer waits for every such
 *   walk to end before it unlinks or frees a trace;
 * - reserve and commit are safe against every other writer of the channel,
 *   on any processor and in any context (interrupts included);
 * - `ltt_nesting[cpu]` is raised by one around every write of a probe on
 *   that processor, with preemption disabled, so that the tracer can tell
 *   writes that interrupted other writes.
 */
#ifndef KDL_PLATFORM_TRACER_LTT_TRACER_H_
#define KDL_PLATFORM_TRACER_LTT_TRACER_H_

#ifdef __KERNEL__
#include <linux/threads.h>
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>

#include "kernel_module_standin.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- markers ---- */

/* A probe: called by its marker with the marker's format text and the
 * marker's arguments, which the format describes. */
typedef void marker_probe_func(const char* format, ...);

/* Connects `probe` to the marker `name`. The marker must exist in the
 * running kernel, carry exactly `format`, and have no probe yet. Returns the
 * number of markers connected (1) on success, 0 when the marker is missing,
 * its format differs or it already has a probe. From then on every firing
 * of the marker calls probe(format, arguments...). */
int marker_set_probe(const char* name, const char* format, marker_probe_func* probe);

/* Disconnects `probe` from every marker it is connected to. Returns how many
 * markers it served (0 when none). Once it returns, the probe is no longer
 * called. */
int marker_remove_probe(marker_probe_func* probe);

/* ---- traces ---- */

/* The channels of a trace: events of the network interface facility go to
 * their own channel, all others to the processor channel. */
enum ltt_channel_index {
  LTT_CHANNEL_CPU = 0,
  LTT_CHANNEL_NETWORK = 1,
  LTT_CHANNEL_COUNT = 2,
};

struct ltt_trace;
struct ltt_channel; /* the transport's */

/* The size of the header that every probe writes in front of its payload:
 * time stamp (8 bytes), facility id, event id, payload size (2 bytes), all
 * little-endian. */
#define LTT_PROBE_EVENT_HEADER_SIZE 12

struct ltt_transport_ops {
  /* Reserves a slot for one event of `data_size` payload bytes in `channel`
   * of `trace`. Returns the slot, or NULL when the channel has no room (the
   * event is lost for this trace). On success fills *timestamp with the
   * event's time, *before_header_pad with the padding in front of the
   * header, *after_header_pad with the padding between header and payload
   * and *header_size with the header's size: the header goes at slot +
   * *before_header_pad, the payload at slot + *before_header_pad +
   * *header_size + *after_header_pad.
   * REQUIRES: preemption disabled. */
  void* (*reserve)(struct ltt_trace* trace, struct ltt_channel* channel, size_t data_size,
                   uint64_t* timestamp, size_t* before_header_pad, size_t* after_header_pad,
                   size_t* header_size);
  /* Publishes a slot that reserve returned, once its event is written.
   * REQUIRES: preemption still disabled since the reservation. */
  void (*commit)(struct ltt_trace* trace, struct ltt_channel* channel, void* slot);
};

struct ltt_trace {
  struct ltt_trace* next; /* the next trace of ltt_traces, NULL at the end */
  int active;             /* non-zero while the trace records events */
  const struct ltt_transport_ops* ops;
  struct ltt_channel* channels[LTT_CHANNEL_COUNT];
};

struct ltt_trace_list {
  struct ltt_trace* head;         /* first trace, NULL when there is none */
  unsigned int num_active_traces; /* how many traces of the list are active */
};

extern struct ltt_trace_list ltt_traces;
extern unsigned int ltt_nesting[NR_CPUS];

/* ---- facility ids ---- */

/* Exported by the facility loader modules (the hexadecimal part of each name
 * identifies the version of the facility's event descriptions). The low byte
 * of each is the facility id written into event headers. */
extern unsigned int ltt_facility_kernel_25D21CBD;
extern unsigned int ltt_facility_kernel_arch_93C7DAA1;
extern unsigned int ltt_facility_memory_7F007B54;
extern unsigned int ltt_facility_ipc_14120A9A;
extern unsigned int ltt_facility_socket_5E76ED18;
extern unsigned int ltt_facility_network_51F19296;
extern unsigned int ltt_facility_network_ip_interface_7A3120EF;

#ifdef __cplusplus
}
#endif

#endif /* KDL_PLATFORM_TRACER_LTT_TRACER_H_ */
