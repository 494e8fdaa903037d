/* fast-trace: per-thread trace areas written without system calls, and
 * trace writer processes that append full sub-buffers to files.
 *
 * Delivered as libfast-trace.so and as the relocatable object fast-trace.o;
 * both export exactly the functions and the thread-local variable declared
 * below, under these plain C names. The header compiles as C (C11 or later,
 * with the POSIX and Linux declarations visible: the default gnu modes, or
 * _GNU_SOURCE) and as C++.
 *
 * Each traced thread owns one trace area: an anonymous shared mapping of
 * LTT_TRACE_AREA_SIZE bytes holding a control block and a ring buffer of two
 * sub-buffers, shared with the thread's trace writer process, forked from
 * the thread through a middle process that ends at once (so that the writer
 * is no child of the program: see fast_trace.c). Events are written into the area by the event writer of
 * fast_trace_event.h, compiled into the traced program; the writer process
 * sleeps until a sub-buffer is complete and appends it whole to the thread's
 * file in LTT_TRACE_DIRECTORY. The layouts below are fixed byte by byte; all
 * words are little-endian.
 *
 * 64-bit hosts: the layout keeps its 4-byte fields there too. `buffer_start`
 * holds the low 32 bits of the buffer's address (enough for the padding rule,
 * which only needs the address modulo 4); nothing dereferences it: event
 * writers and the writer process address the buffer from the area itself
 * (`area->buffer`). For the same reason the function-trace events carry the
 * low 32 bits of code addresses.
 */
#ifndef KDL_TRACING_FAST_TRACE_H_
#define KDL_TRACING_FAST_TRACE_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the trace layouts are little-endian and written with native stores"
#endif

#define LTT_TRACE_DIRECTORY "/tmp/ltt-usertrace"
#define LTT_TRACE_FILE_PREFIX "process-"

#define LTT_BUFFER_SIZE 0x200000u    /* B: the ring buffer */
#define LTT_SUBBUFFER_SIZE 0x100000u /* S: one sub-buffer */
#define LTT_SUBBUFFER_COUNT 2u
#define LTT_TRACE_AREA_SIZE 0x200050u /* control block + buffer */

#define LTT_SUBBUFFER_HEADER_SIZE 106u
#define LTT_SUBBUFFER_MAGIC 0x00D6B7EDu
#define LTT_UNUSED_WHILE_OPEN 0xFFFFFFFFu
#define LTT_EVENT_HEADER_SIZE 12u
/* Largest payload whose rounded size fits the record's 2-byte size field. */
#define LTT_MAX_PAYLOAD_SIZE 0xFFFCu

/* The 16 bytes of `free_subbuffers`: a process-shared counting semaphore
 * (futex based, see fast_trace_sem.h). The C library's sem_t does not fit
 * here on 64-bit hosts (32 bytes, 8-byte aligned). */
struct ltt_shared_sem {
  uint32_t count;   /* free sub-buffers */
  uint32_t waiters; /* threads sleeping on `count` */
  uint32_t reserved[2];
};

/* The trace area. `writer_gone` sits in the layout's padding word: the writer
 * process sets it to 1 when it exits early (trace directory unusable), and
 * the event writer when it finds the writer process dead (killed by a
 * signal) while it waits for a free sub-buffer, so that event writers stop
 * waiting for sub-buffers nobody will free and drop their events instead,
 * counting them in `lost_events`. */
struct ltt_trace_area {
  uint32_t ready;                        /* 1 once initialised */
  uint32_t reserved;                     /* 0 */
  int32_t writer_pid;                    /* the thread's trace writer process */
  uint32_t nesting_depth;                /* event writes in progress in the thread */
  uint32_t buffer_start;                 /* low 32 bits of the address of `buffer` */
  uint32_t write_offset;                 /* running position of the next reservation */
  uint32_t read_offset;                  /* running position of the next sub-buffer to write out */
  uint32_t reserved_bytes[2];            /* per sub-buffer, added when it is closed */
  uint32_t committed_bytes[2];           /* per sub-buffer, added when a write finishes */
  uint32_t lost_events;                  /* events dropped */
  uint32_t corrupt_subbuffers;           /* sub-buffers found incomplete when re-entered */
  struct ltt_shared_sem free_subbuffers; /* sub-buffers free for writing, starts at 2 */
  uint32_t buffer_size;                  /* LTT_BUFFER_SIZE */
  uint32_t subbuffer_size;               /* LTT_SUBBUFFER_SIZE */
  uint32_t writer_gone;                  /* see above */
  uint8_t buffer[LTT_BUFFER_SIZE];       /* sub-buffer 0, then sub-buffer 1 */
};
static_assert(offsetof(struct ltt_trace_area, ready) == 0, "ready");
static_assert(offsetof(struct ltt_trace_area, reserved) == 4, "reserved");
static_assert(offsetof(struct ltt_trace_area, writer_pid) == 8, "writer_pid");
static_assert(offsetof(struct ltt_trace_area, nesting_depth) == 12, "nesting_depth");
static_assert(offsetof(struct ltt_trace_area, buffer_start) == 16, "buffer_start");
static_assert(offsetof(struct ltt_trace_area, write_offset) == 20, "write_offset");
static_assert(offsetof(struct ltt_trace_area, read_offset) == 24, "read_offset");
static_assert(offsetof(struct ltt_trace_area, reserved_bytes) == 28, "reserved_bytes");
static_assert(offsetof(struct ltt_trace_area, committed_bytes) == 36, "committed_bytes");
static_assert(offsetof(struct ltt_trace_area, lost_events) == 44, "lost_events");
static_assert(offsetof(struct ltt_trace_area, corrupt_subbuffers) == 48, "corrupt_subbuffers");
static_assert(offsetof(struct ltt_trace_area, free_subbuffers) == 52, "free_subbuffers");
static_assert(sizeof(struct ltt_shared_sem) == 16, "free_subbuffers size");
static_assert(offsetof(struct ltt_trace_area, buffer_size) == 68, "buffer_size");
static_assert(offsetof(struct ltt_trace_area, subbuffer_size) == 72, "subbuffer_size");
static_assert(offsetof(struct ltt_trace_area, writer_gone) == 76, "padding word");
static_assert(offsetof(struct ltt_trace_area, buffer) == 80, "buffer");
static_assert(sizeof(struct ltt_trace_area) == LTT_TRACE_AREA_SIZE, "trace area size");

/* The header at the start of every sub-buffer, as the trace files hold it. */
struct __attribute__((packed)) ltt_subbuffer_header {
  uint64_t begin_time; /* when the sub-buffer was opened */
  uint64_t zero0;
  uint64_t end_time; /* when it was closed; 0 while open */
  uint64_t zero1;
  uint32_t unused_bytes;   /* at its end once closed; LTT_UNUSED_WHILE_OPEN while open */
  uint32_t subbuffer_size; /* LTT_SUBBUFFER_SIZE */
  uint32_t magic;          /* LTT_SUBBUFFER_MAGIC */
  uint8_t zero2[12];
  uint8_t pointer_size;     /* 4 */
  uint8_t layout_bytes[4];  /* 0, 7, 0, 0 */
  uint8_t record_alignment; /* 4 */
  uint8_t zero3[44];
};
static_assert(offsetof(struct ltt_subbuffer_header, begin_time) == 0, "begin_time");
static_assert(offsetof(struct ltt_subbuffer_header, zero0) == 8, "zero0");
static_assert(offsetof(struct ltt_subbuffer_header, end_time) == 16, "end_time");
static_assert(offsetof(struct ltt_subbuffer_header, zero1) == 24, "zero1");
static_assert(offsetof(struct ltt_subbuffer_header, unused_bytes) == 32, "unused_bytes");
static_assert(offsetof(struct ltt_subbuffer_header, subbuffer_size) == 36, "subbuffer_size");
static_assert(offsetof(struct ltt_subbuffer_header, magic) == 40, "magic");
static_assert(offsetof(struct ltt_subbuffer_header, zero2) == 44, "zero2");
static_assert(offsetof(struct ltt_subbuffer_header, pointer_size) == 56, "pointer_size");
static_assert(offsetof(struct ltt_subbuffer_header, layout_bytes) == 57, "layout_bytes");
static_assert(offsetof(struct ltt_subbuffer_header, record_alignment) == 61, "record_alignment");
static_assert(offsetof(struct ltt_subbuffer_header, zero3) == 62, "zero3");
static_assert(sizeof(struct ltt_subbuffer_header) == LTT_SUBBUFFER_HEADER_SIZE, "header size");

/* The header of an event record; 0 to 3 padding bytes before it put it at an
 * address that is a multiple of 4, the payload follows it. */
struct __attribute__((packed)) ltt_event_header {
  uint64_t time;
  uint8_t facility_id;
  uint8_t event_id;
  uint16_t payload_size; /* rounded up to a multiple of 4 */
};
static_assert(offsetof(struct ltt_event_header, time) == 0, "time");
static_assert(offsetof(struct ltt_event_header, facility_id) == 8, "facility_id");
static_assert(offsetof(struct ltt_event_header, event_id) == 9, "event_id");
static_assert(offsetof(struct ltt_event_header, payload_size) == 10, "payload_size");
static_assert(sizeof(struct ltt_event_header) == LTT_EVENT_HEADER_SIZE, "event header size");

/* The calling thread's trace area: null until the thread is set up and again
 * after its clean-up. Read by event writers; set only by the library. It lives
 * in static thread-local storage (initial-exec model, no call per access):
 * code that uses it is linked into the program or into a library loaded at
 * start-up (a library opened later relies on the C library's spare static
 * space, which is enough for one pointer). */
extern __thread struct ltt_trace_area* thread_trace_info __attribute__((tls_model("initial-exec")));

/* Load-time constructor: sets up the loading (main) thread with
 * ltt_rw_init(). */
void __ltt_usertrace_fast_init(void);

/* Exit-time (and unload-time) destructor: in the traced process, ends the
 * exiting thread's tracing with ltt_usertrace_fast_cleanup(). */
void __ltt_usertrace_fast_fini(void);

/* Sets up the calling thread when it has no trace area yet (does nothing
 * otherwise): arranges for ltt_usertrace_fast_cleanup() to run when the
 * thread ends, then ltt_rw_init(). Afterwards thread_trace_info is the new
 * area, or still null when the set-up failed (the message is on standard
 * error; the next event tries again). */
void ltt_thread_init(void);

/* Creates a trace area and a trace writer process for the calling thread and
 * points thread_trace_info at the area. Returns in the traced process; on
 * failure ("LTT Error in forking fast-trace" on standard error) the thread
 * keeps thread_trace_info null. Does not look at an existing area: callers
 * other than the constructor use ltt_thread_init(). */
void ltt_rw_init(void);

/* Announces a complete sub-buffer: wakes the calling thread's writer process
 * (SIGUSR1). Does nothing when the thread has no trace area, or when its
 * writer process has exited early. */
void ltt_usertrace_fast_buffer_switch(void);

/* Ends the calling thread's tracing: clears thread_trace_info, tells the
 * writer process (SIGUSR2), which writes out everything complete and exits,
 * and unmaps the area. Does nothing when the thread has no area. `unused` is
 * ignored; the parameter lets the function serve as a thread clean-up
 * handler. Callers may leave it out: ltt_usertrace_fast_cleanup() works in
 * C (through the macro below) and in C++ (a default argument). */
#ifdef __cplusplus
void ltt_usertrace_fast_cleanup(void* unused = nullptr);
#else
void ltt_usertrace_fast_cleanup(void* unused);
#define LTT_FT_CLEANUP_CALL(ignored, given, call, ...) call
#define ltt_usertrace_fast_cleanup(...)                                                  \
  LTT_FT_CLEANUP_CALL(ignored, ##__VA_ARGS__, (ltt_usertrace_fast_cleanup)(__VA_ARGS__), \
                      (ltt_usertrace_fast_cleanup)(NULL))
#endif

/* The time stamp of every sub-buffer, event and file name: the monotonic
 * clock as seconds * 1e9 + nanoseconds in 32-bit unsigned arithmetic. 0 means
 * no time (the clock failed, or the sum wrapped to exactly 0). */
static inline __attribute__((no_instrument_function)) uint32_t ltt_fast_trace_now(void) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return (uint32_t)now.tv_sec * 1000000000u + (uint32_t)now.tv_nsec;
}

/* How a time stamp is stored: the 64-bit sign extension of its 32 bits. */
static inline __attribute__((no_instrument_function)) uint64_t ltt_fast_trace_stored_time(
    uint32_t t) {
  return (uint64_t)(int64_t)(int32_t)t;
}

#ifdef __cplusplus
}
#endif

#endif /* KDL_TRACING_FAST_TRACE_H_ */
