/* What the probe modules use of the kernel and its tracer, and the one way
 * they all write an event.
 *
 * In a kernel build (__KERNEL__) the kernel's headers provide modules,
 * preemption and the objects the probes read (sockets, packet buffers,
 * interface addresses, register sets); the tracer's calls are declared in
 * ltt_tracer.h and exported by a kernel with the tracer. In a user-space
 * build the same sources compile against the stand-in (kernel_module_standin.h
 * and the stand-in tracer), so that tests can load the modules.
 *
 * Written in the kernel's C: declarations at the start of blocks, no
 * allocation, nothing that sleeps.
 */
#ifndef KDL_PROBES_PROBE_TRACER_H_
#define KDL_PROBES_PROBE_TRACER_H_

#ifdef __KERNEL__
#include <linux/in.h>
#include <linux/inetdevice.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/net.h>
#include <linux/preempt.h>
#include <linux/ptrace.h>
#include <linux/skbuff.h>
#include <linux/smp.h>
#include <linux/string.h>
#include <net/sock.h>
#else
#include <stdarg.h>
#include <string.h>

#include "kernel_module_standin.h"
#endif

#include "ltt_tracer.h"

/* The largest value of an event header's size field. */
#define PROBE_MAX_SIZE_FIELD 0xFFFFu

/* The records the probes write, byte by byte: every field is a little-endian
 * value stored with probe_put16/32/64, so that the layout holds whatever the
 * processor's byte order, and the structures have no padding (byte arrays
 * only, alignment 1). _Static_assert works in kernel and user builds alike. */

/* The event header, at the reserved slot plus the padding before it. */
struct probe_event_header {
  unsigned char time[8];     /* the time stamp the reservation returned */
  unsigned char facility_id; /* low byte of the facility's id variable */
  unsigned char event_id;
  unsigned char size[2]; /* payload size, at most PROBE_MAX_SIZE_FIELD */
};
_Static_assert(offsetof(struct probe_event_header, time) == 0, "time");
_Static_assert(offsetof(struct probe_event_header, facility_id) == 8, "facility_id");
_Static_assert(offsetof(struct probe_event_header, event_id) == 9, "event_id");
_Static_assert(offsetof(struct probe_event_header, size) == 10, "size");
_Static_assert(sizeof(struct probe_event_header) == LTT_PROBE_EVENT_HEADER_SIZE, "header size");

/* Socket events: the socket, the family, type and protocol of its sock, and
 * the marker's last argument (a result or a size). */
struct probe_socket_payload {
  unsigned char socket[4];
  unsigned char family[4];
  unsigned char type[4];
  unsigned char protocol[4];
  unsigned char value[4];
};
_Static_assert(offsetof(struct probe_socket_payload, socket) == 0, "socket");
_Static_assert(offsetof(struct probe_socket_payload, family) == 4, "family");
_Static_assert(offsetof(struct probe_socket_payload, type) == 8, "type");
_Static_assert(offsetof(struct probe_socket_payload, protocol) == 12, "protocol");
_Static_assert(offsetof(struct probe_socket_payload, value) == 16, "value");
_Static_assert(sizeof(struct probe_socket_payload) == 20, "socket payload size");

/* Packet events: the packet buffer and its 2-byte protocol field. */
struct probe_packet_payload {
  unsigned char buffer[4];
  unsigned char protocol[2];
};
_Static_assert(offsetof(struct probe_packet_payload, buffer) == 0, "buffer");
_Static_assert(offsetof(struct probe_packet_payload, protocol) == 4, "protocol");
_Static_assert(sizeof(struct probe_packet_payload) == 6, "packet payload size");

/* Events of two 4-byte values, in the marker's argument order. */
struct probe_two_values {
  unsigned char first[4];
  unsigned char second[4];
};
_Static_assert(offsetof(struct probe_two_values, first) == 0, "first");
_Static_assert(offsetof(struct probe_two_values, second) == 4, "second");
_Static_assert(sizeof(struct probe_two_values) == 8, "two values size");

/* Events of one 4-byte value. */
struct probe_one_value {
  unsigned char value[4];
};
_Static_assert(sizeof(struct probe_one_value) == 4, "one value size");

/* Interface address events are of variable size: the label with its zero,
 * padded to a multiple of 4 (the padding is not written), then, when an
 * address is added, the 4-byte address. */
#define PROBE_LABEL_ROOM(length) (((length) + 1 + 3) & ~(size_t)3)

/* Bytes of an event's payload: `length` bytes from `bytes`, at `offset`
 * within the payload. Payload bytes that no piece covers are left as they
 * are in the trace. */
struct probe_piece {
  size_t offset;
  const void* bytes;
  size_t length;
};

/* A marker of a module's table, with the probe connected to it. */
struct probe_marker {
  const char* name;
  const char* format;
  marker_probe_func* probe;
};

static inline void probe_put16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

static inline void probe_put32(unsigned char* p, uint32_t v) {
  probe_put16(p, (uint16_t)v);
  probe_put16(p + 2, (uint16_t)(v >> 16));
}

static inline void probe_put64(unsigned char* p, uint64_t v) {
  probe_put32(p, (uint32_t)v);
  probe_put32(p + 4, (uint32_t)(v >> 32));
}

/* A pointer as the target's 4-byte pointer (on wider hosts its low bits). */
static inline uint32_t probe_pointer(const void* pointer) {
  return (uint32_t)(unsigned long)pointer;
}

/* Writes the event into one trace, when its channel has room. */
static inline void probe_write_trace(struct ltt_trace* trace, unsigned int facility,
                                     unsigned char event_id, enum ltt_channel_index channel,
                                     size_t size, const struct probe_piece* pieces, int count) {
  struct ltt_channel* chan = trace->channels[channel];
  uint64_t timestamp = 0;
  size_t before = 0, after = 0, header_size = 0;
  unsigned char* slot;
  struct probe_event_header* header;
  unsigned char* payload;
  int i;

  slot = (unsigned char*)trace->ops->reserve(trace, chan, size, &timestamp, &before, &after,
                                             &header_size);
  if (slot == NULL) return;
  header = (struct probe_event_header*)(slot + before);
  probe_put64(header->time, timestamp);
  header->facility_id = (unsigned char)facility;
  header->event_id = event_id;
  probe_put16(header->size, (uint16_t)(size < PROBE_MAX_SIZE_FIELD ? size : PROBE_MAX_SIZE_FIELD));
  payload = slot + before + header_size + after;
  for (i = 0; i < count; i++) memcpy(payload + pieces[i].offset, pieces[i].bytes, pieces[i].length);
  trace->ops->commit(trace, chan, slot);
}

/* Writes event `event_id` of the facility whose id variable holds `facility`
 * (its low byte is the id) into `channel` of every active trace: `size`
 * payload bytes reserved, filled by `pieces`. Returns at once, touching no
 * trace, when no trace is active. Safe in any context: it disables
 * preemption, allocates nothing and never sleeps. */
static inline void probe_trace(unsigned int facility, unsigned char event_id,
                               enum ltt_channel_index channel, size_t size,
                               const struct probe_piece* pieces, int count) {
  struct ltt_trace* trace;
  unsigned int cpu;

  if (ltt_traces.num_active_traces == 0) return;
  preempt_disable();
  cpu = smp_processor_id();
  ltt_nesting[cpu]++;
  for (trace = ltt_traces.head; trace != NULL; trace = trace->next) {
    if (trace->active) probe_write_trace(trace, facility, event_id, channel, size, pieces, count);
  }
  ltt_nesting[cpu]--;
  preempt_enable();
}

/* An event whose payload is `length` bytes written whole, in the processor
 * channel. */
static inline void probe_trace_bytes(unsigned int facility, unsigned char event_id,
                                     const void* payload, size_t length) {
  struct probe_piece piece;
  piece.offset = 0;
  piece.bytes = payload;
  piece.length = length;
  probe_trace(facility, event_id, LTT_CHANNEL_CPU, length, &piece, length != 0);
}

/* An event of two 4-byte values. */
static inline void probe_trace_two(unsigned int facility, unsigned char event_id, uint32_t first,
                                   uint32_t second) {
  struct probe_two_values payload;
  probe_put32(payload.first, first);
  probe_put32(payload.second, second);
  probe_trace_bytes(facility, event_id, &payload, sizeof payload);
}

/* An event of one 4-byte value. */
static inline void probe_trace_one(unsigned int facility, unsigned char event_id, uint32_t value) {
  struct probe_one_value payload;
  probe_put32(payload.value, value);
  probe_trace_bytes(facility, event_id, &payload, sizeof payload);
}

/* Disconnects every probe of `markers` (and the `extra` probes that serve no
 * marker of the table). */
static inline void probe_disconnect_all(const struct probe_marker* markers, int count,
                                        marker_probe_func* const* extra, int extra_count) {
  int i;
  for (i = 0; i < count; i++) marker_remove_probe(markers[i].probe);
  for (i = 0; i < extra_count; i++) marker_remove_probe(extra[i]);
}

/* Connects every marker of `markers` in order. Returns 0, or -1 after
 * disconnecting every probe (`extra` included) when a marker cannot be
 * connected. */
static inline int probe_connect_all(const struct probe_marker* markers, int count,
                                    marker_probe_func* const* extra, int extra_count) {
  int i;
  for (i = 0; i < count; i++) {
    if (!marker_set_probe(markers[i].name, markers[i].format, markers[i].probe)) {
      probe_disconnect_all(markers, count, extra, extra_count);
      return -1;
    }
  }
  return 0;
}

#define PROBE_COUNT(array) ((int)(sizeof(array) / sizeof((array)[0])))

#endif /* KDL_PROBES_PROBE_TRACER_H_ */
