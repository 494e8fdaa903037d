/* arm-trace-probe: traps and system calls (with the program counter of the
 * saved register set), IPC calls and page faults. */
#include "probe_tracer.h"

/* The program counter of a saved register set; 0 without one. */
static uint32_t program_counter(struct pt_regs* regs) {
  return regs != NULL ? (uint32_t)instruction_pointer(regs) : 0;
}

/* Markers of format "%d struct pt_regs %p". */
static void number_and_pc(unsigned int facility, unsigned char event_id, va_list* args) {
  int number = va_arg(*args, int);
  struct pt_regs* regs = va_arg(*args, struct pt_regs*);
  probe_trace_two(facility, event_id, (uint32_t)number, program_counter(regs));
}

static void probe_kernel_trap_entry(const char* format, ...) {
  va_list args;
  va_start(args, format);
  number_and_pc(ltt_facility_kernel_25D21CBD, 0, &args);
  va_end(args);
}

static void probe_kernel_trap_exit(const char* format, ...) {
  (void)format;
  probe_trace_bytes(ltt_facility_kernel_25D21CBD, 1, NULL, 0);
}

static void probe_kernel_syscall_entry(const char* format, ...) {
  va_list args;
  va_start(args, format);
  number_and_pc(ltt_facility_kernel_arch_93C7DAA1, 0, &args);
  va_end(args);
}

static void probe_kernel_syscall_exit(const char* format, ...) {
  (void)format;
  probe_trace_bytes(ltt_facility_kernel_arch_93C7DAA1, 1, NULL, 0);
}

static void probe_ipc_call(const char* format, ...) {
  va_list args;
  unsigned int call;
  int first;

  va_start(args, format);
  call = va_arg(args, unsigned int);
  first = va_arg(args, int);
  va_end(args);
  probe_trace_two(ltt_facility_ipc_14120A9A, 0, call, (uint32_t)first);
}

static void probe_mm_handle_fault_entry(const char* format, ...) {
  va_list args;
  unsigned long address;
  long write_access;

  va_start(args, format);
  address = va_arg(args, unsigned long);
  write_access = va_arg(args, long);
  va_end(args);
  probe_trace_two(ltt_facility_memory_7F007B54, 6, (uint32_t)address, (uint32_t)write_access);
}

/* Connected so that the marker has its probe, but the fault's end carries
 * nothing the trace needs. */
static void probe_mm_handle_fault_exit(const char* format, ...) { (void)format; }

static const struct probe_marker arm_markers[] = {
    {"kernel_trap_entry", "%d struct pt_regs %p", probe_kernel_trap_entry},
    {"kernel_trap_exit", " ", probe_kernel_trap_exit},
    {"kernel_syscall_entry", "%d struct pt_regs %p", probe_kernel_syscall_entry},
    {"kernel_syscall_exit", " ", probe_kernel_syscall_exit},
    {"ipc_call", "%u %d", probe_ipc_call},
    {"mm_handle_fault_entry", "%lu %ld", probe_mm_handle_fault_entry},
    {"mm_handle_fault_exit", " ", probe_mm_handle_fault_exit},
};

static int __init probe_init(void) {
  return probe_connect_all(arm_markers, PROBE_COUNT(arm_markers), NULL, 0);
}

static void __exit probe_fini(void) {
  probe_disconnect_all(arm_markers, PROBE_COUNT(arm_markers), NULL, 0);
}

module_init(probe_init);
module_exit(probe_fini);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ARM Probe");
