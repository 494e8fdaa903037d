/* The kernel tracer's two system calls, as user-space programs reach them.
 *
 * On a 32-bit ARM board whose kernel has the tracer these functions issue the
 * tracer's system calls: 323 registers an event facility, 322 records one
 * event. Such builds define KERNEL_TRACER_SYSCALLS (the CMake option
 * KDL_TRACED_KERNEL). Everywhere else those numbers belong to unrelated calls
 * (on a stock ARM kernel 322 is openat and 323 mkdirat, on x86-64 322 is
 * execveat), so the functions never issue them and go to an in-process
 * stand-in of the tracer instead. The stand-in behaves like a kernel without the tracer
 * (every call fails with ENOSYS) unless the environment variable
 * KDL_KERNEL_TRACER_LOG names a file; then it behaves like a kernel with the
 * tracer loaded and tracing active: it assigns facility ids and appends one
 * text line per registration and per event to that file, so that tests can
 * read back what a program passed (formats below).
 *
 * The header compiles as C (C11 or later) and as C++. All functions are safe
 * to call from any thread, and from load-time constructors.
 */
#ifndef KDL_PLATFORM_TRACER_KERNEL_TRACER_H_
#define KDL_PLATFORM_TRACER_KERNEL_TRACER_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERNEL_TRACER_SYSCALL_EVENT 322
#define KERNEL_TRACER_SYSCALL_REGISTER_FACILITY 323

/* Environment variable that loads the host stand-in (see above). */
#define KERNEL_TRACER_LOG_ENV "KDL_KERNEL_TRACER_LOG"

/* Ids below this one belong to the tracer's own (kernel) facilities; the
 * stand-in hands out user facility ids from here on, in registration order. */
#define KERNEL_TRACER_FIRST_USER_FACILITY 32
/* How many user facilities the stand-in keeps. */
#define KERNEL_TRACER_MAX_USER_FACILITIES 64
/* Largest event the event call accepts: the size field of an event record. */
#define KERNEL_TRACER_MAX_EVENT_LENGTH 65535

/* Facility description read by the registration call: 60 bytes of 32-bit
 * little-endian words after a 32-byte name. */
struct kernel_tracer_facility {
  char name[32];        /* zero-terminated and zero-filled */
  uint32_t event_count; /* number of events the facility defines */
  uint32_t alignment;   /* alignment of event records */
  uint32_t checksum;    /* identifies this version of the event descriptions */
  uint32_t int_size;    /* sizes of the C types in the events' payloads */
  uint32_t long_size;
  uint32_t pointer_size;
  uint32_t size_t_size;
};
static_assert(offsetof(struct kernel_tracer_facility, name) == 0, "name");
static_assert(offsetof(struct kernel_tracer_facility, event_count) == 32, "event_count");
static_assert(offsetof(struct kernel_tracer_facility, alignment) == 36, "alignment");
static_assert(offsetof(struct kernel_tracer_facility, checksum) == 40, "checksum");
static_assert(offsetof(struct kernel_tracer_facility, int_size) == 44, "int_size");
static_assert(offsetof(struct kernel_tracer_facility, long_size) == 48, "long_size");
static_assert(offsetof(struct kernel_tracer_facility, pointer_size) == 52, "pointer_size");
static_assert(offsetof(struct kernel_tracer_facility, size_t_size) == 56, "size_t_size");
static_assert(sizeof(struct kernel_tracer_facility) == 60, "facility description size");

/* Registers the facility that `description` describes (system call 323).
 * Returns 0 and stores the facility's id in *id. Returns -1 with errno set,
 * leaving *id unchanged, when the kernel has no tracer (ENOSYS), when a
 * pointer is null (EFAULT) or the name is empty or not terminated within its
 * 32 bytes (EINVAL), or, in the stand-in, when its facility table is full
 * (ENOSPC) or its log file cannot be written (errno of open or write).
 * Registering the same name and checksum again gives the same id.
 * Stand-in log line:
 *   "register name=NAME checksum=0xXXXXXXXX id=N description=HEX\n"
 * with HEX the 60 description bytes in lower-case hexadecimal. */
long kernel_tracer_register_facility(int* id, const struct kernel_tracer_facility* description);

/* Records event `event_id` of facility `facility_id` with the `length` bytes
 * at `data` in the active traces (system call 322; `arg5` and `arg6` are
 * passed through, callers pass 0). Returns 0, or -1 with errno set: ENOSYS
 * without tracer, EINVAL when `length` exceeds KERNEL_TRACER_MAX_EVENT_LENGTH,
 * EFAULT when `data` is null and `length` is not 0, or the errno of the
 * stand-in's log file. Stand-in log line:
 *   "event facility=F event=E length=L data=HEX\n" */
long kernel_tracer_log_event(unsigned facility_id, unsigned event_id, const void* data,
                             size_t length, long arg5, long arg6);

/* Host stand-in only: forgets every registered facility, so that the next
 * registration gets KERNEL_TRACER_FIRST_USER_FACILITY again. For tests. */
void kernel_tracer_standin_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* KDL_PLATFORM_TRACER_KERNEL_TRACER_H_ */
