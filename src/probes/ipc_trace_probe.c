/* ipc-trace-probe: creation of message queues, semaphore sets and shared
 * memory segments (facility ipc): the two integers of each marker. */
#include "probe_tracer.h"

/* Markers of format "%d %d". */
static void two_ints(unsigned char event_id, va_list* args) {
  int first = va_arg(*args, int);
  int second = va_arg(*args, int);
  /* Both ints are cast to uint32_t, so a negative value is stored as its two's-complement bit
     pattern; probe-vm-check casts the logged values back through int before comparing them. */
  probe_trace_two(ltt_facility_ipc_14120A9A, event_id, (uint32_t)first, (uint32_t)second);
}

/* The three probes differ only in the event id they pass to two_ints. That id is 1, 2 or 3, the
   values probe-vm-check's table gives for the ipc markers. */
static void probe_ipc_msg_create(const char* format, ...) {
  va_list args;
  va_start(args, format);
  two_ints(1, &args);
  va_end(args);
}

static void probe_ipc_sem_create(const char* format, ...) {
  va_list args;
  va_start(args, format);
  two_ints(2, &args);
  va_end(args);
}

static void probe_ipc_shm_create(const char* format, ...) {
  va_list args;
  va_start(args, format);
  two_ints(3, &args);
  va_end(args);
}

static const struct probe_marker ipc_markers[] = {
    {"ipc_msg_create", "%d %d", probe_ipc_msg_create},
    {"ipc_sem_create", "%d %d", probe_ipc_sem_create},
    {"ipc_shm_create", "%d %d", probe_ipc_shm_create},
};

/* The module's load result is what probe_connect_all returns for the three entries of ipc_markers,
   with no unconnected probes. */
static int __init probe_init(void) {
  return probe_connect_all(ipc_markers, PROBE_COUNT(ipc_markers), NULL, 0);
}

static void __exit probe_fini(void) {
  probe_disconnect_all(ipc_markers, PROBE_COUNT(ipc_markers), NULL, 0);
}

module_init(probe_init);
module_exit(probe_fini);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("IPC Probe");
