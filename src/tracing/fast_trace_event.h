/* The event writer: writes one event into the calling thread's trace area.
 *
 * Compiled into traced programs (each event type has its own payload), so it
 * is inline here; it needs the fast-trace library (libfast-trace.so or
 * fast-trace.o, or libfunction-trace.so, which carries a copy) for the
 * thread-local area pointer and the set-up functions. Compiles as C and C++
 * like fast_trace.h. Every function is excluded from function
 * instrumentation, so that programs built with -finstrument-functions can
 * trace their calls with it.
 *
 * Protocol (shared with the library and its writer processes):
 * - positions are running byte counts (`write_offset`, `read_offset`) that
 *   only grow, modulo 2^32; the buffer position is the value modulo B, the
 *   sub-buffer index (value mod B) / S;
 * - a record is reserved by a compare-and-set of `write_offset`, so that an
 *   event written by a signal handler of the same thread, while another event
 *   is being written, gets its own space; `reserved_bytes` (added when a
 *   sub-buffer is closed) and `committed_bytes` (added when a write ends) are
 *   updated atomically, and a sub-buffer whose two counts are equal is
 *   complete: then the writer process is woken to write it out;
 * - entering a clean sub-buffer takes one count of `free_subbuffers`, which
 *   the writer process returns once it has written that sub-buffer's previous
 *   contents; the wait runs with every signal of the thread blocked, because
 *   it is not safe inside a signal handler.
 */
#ifndef KDL_TRACING_FAST_TRACE_EVENT_H_
#define KDL_TRACING_FAST_TRACE_EVENT_H_

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fast_trace.h"
#include "fast_trace_sem.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LTT_FT_INLINE static inline __attribute__((no_instrument_function))

/* The next multiple of S above running position `x`. */
LTT_FT_INLINE uint32_t ltt_ft_boundary_after(uint32_t x) {
  return (x + LTT_SUBBUFFER_SIZE) & ~(LTT_SUBBUFFER_SIZE - 1u);
}

/* Index of the sub-buffer holding running position `x`. */
LTT_FT_INLINE uint32_t ltt_ft_index(uint32_t x) {
  return (x % LTT_BUFFER_SIZE) / LTT_SUBBUFFER_SIZE;
}

/* Padding bytes that put a record at running position `x` on a multiple of 4. */
LTT_FT_INLINE uint32_t ltt_ft_padding(const struct ltt_trace_area* area, uint32_t x) {
  return (0u - (area->buffer_start + x)) & 3u;
}

LTT_FT_INLINE struct ltt_subbuffer_header* ltt_ft_header(struct ltt_trace_area* area,
                                                         uint32_t index) {
  return (struct ltt_subbuffer_header*)(area->buffer + (size_t)index * LTT_SUBBUFFER_SIZE);
}

LTT_FT_INLINE int ltt_ft_complete(struct ltt_trace_area* area, uint32_t index) {
  return __atomic_load_n(&area->reserved_bytes[index], __ATOMIC_ACQUIRE) ==
         __atomic_load_n(&area->committed_bytes[index], __ATOMIC_ACQUIRE);
}

/* Writes a whole header for sub-buffer `index`, opened at time `t`. */
LTT_FT_INLINE void ltt_ft_write_open_header(struct ltt_trace_area* area, uint32_t index,
                                            uint32_t t) {
  struct ltt_subbuffer_header header;
  memset(&header, 0, sizeof header);
  header.begin_time = ltt_fast_trace_stored_time(t);
  header.unused_bytes = LTT_UNUSED_WHILE_OPEN;
  header.subbuffer_size = LTT_SUBBUFFER_SIZE;
  header.magic = LTT_SUBBUFFER_MAGIC;
  header.pointer_size = 4;
  header.layout_bytes[1] = 7;
  header.record_alignment = 4;
  memcpy(ltt_ft_header(area, index), &header, sizeof header);
}

/* Closes the sub-buffer that ends at running position `close` (not itself on
 * a boundary unless the sub-buffer is full) at time `t`: end time, unused
 * count, and its used bytes added to `reserved_bytes`. Returns non-zero when
 * the sub-buffer is complete afterwards. */
LTT_FT_INLINE int ltt_ft_close_subbuffer(struct ltt_trace_area* area, uint32_t close, uint32_t t) {
  const uint32_t index = ltt_ft_index(close - 1u);
  struct ltt_subbuffer_header* header = ltt_ft_header(area, index);
  header->end_time = ltt_fast_trace_stored_time(t);
  header->zero1 = 0;
  header->unused_bytes = (LTT_SUBBUFFER_SIZE - close % LTT_SUBBUFFER_SIZE) % LTT_SUBBUFFER_SIZE;
  const uint32_t used = (close - 1u) % LTT_SUBBUFFER_SIZE + 1u;
  const uint32_t reserved =
      __atomic_add_fetch(&area->reserved_bytes[index], used, __ATOMIC_ACQ_REL);
  return reserved == __atomic_load_n(&area->committed_bytes[index], __ATOMIC_ACQUIRE);
}

/* Adds `bytes` to the committed count of sub-buffer `index` and wakes the
 * writer process when that completes the sub-buffer. */
LTT_FT_INLINE void ltt_ft_commit(struct ltt_trace_area* area, uint32_t index, uint32_t bytes) {
  const uint32_t committed =
      __atomic_add_fetch(&area->committed_bytes[index], bytes, __ATOMIC_ACQ_REL);
  if (committed == __atomic_load_n(&area->reserved_bytes[index], __ATOMIC_ACQUIRE))
    ltt_usertrace_fast_buffer_switch();
}

/* Blocks every signal of the thread, keeping the previous mask. Returns 0, or
 * -1 after printing why (the caller goes on unblocked). */
LTT_FT_INLINE int ltt_ft_block_signals(sigset_t* previous) {
  sigset_t all;
  if (sigfillset(&all) != 0) {
    perror("LTT Error in sigfillset\n");
    return -1;
  }
  const int error = pthread_sigmask(SIG_BLOCK, &all, previous);
  if (error != 0) {
    errno = error;
    perror("LTT Error in pthread_sigmask\n");
    return -1;
  }
  return 0;
}

LTT_FT_INLINE void ltt_ft_restore_signals(const sigset_t* previous) {
  const int error = pthread_sigmask(SIG_SETMASK, previous, NULL);
  if (error != 0) {
    errno = error;
    perror("LTT Error in pthread_sigmask\n");
  }
}

/* Whether process `pid` is still running (a zombie is not). Asked through a
 * process file descriptor, which tells an ended process from a live one even
 * before its parent has reaped it. */
static __attribute__((noinline, no_instrument_function, unused)) int ltt_ft_process_running(
    pid_t pid) {
#ifdef SYS_pidfd_open
  const int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    struct pollfd ended = {fd, POLLIN, 0};
    const int n = poll(&ended, 1, 0);
    close(fd);
    return n == 0;
  }
  if (errno == ESRCH) return 0;
#endif
  return kill(pid, 0) == 0 || errno != ESRCH;
}

/* How long a thread waits for a free sub-buffer before it looks whether its
 * writer process still runs. */
#define LTT_FT_WRITER_CHECK_NS 100000000L

/* Waits for a free sub-buffer. A writer process that has died (killed by a
 * signal) frees none any more: then `writer_gone` is set, so that this and
 * every further event of the thread is dropped and counted instead of
 * waiting for ever. Returns 0 when a count was taken, -1 otherwise. */
static __attribute__((noinline, no_instrument_function, unused)) int ltt_ft_wait_free_subbuffer(
    struct ltt_trace_area* area) {
  const struct timespec check = {0, LTT_FT_WRITER_CHECK_NS};
  for (;;) {
    if (ltt_sem_timed_wait(&area->free_subbuffers, &check) == 0) return 0;
    if (errno != ETIMEDOUT || !ltt_ft_process_running(area->writer_pid)) {
      __atomic_store_n(&area->writer_gone, 1, __ATOMIC_RELEASE);
      return -1;
    }
  }
}

/* One reservation in progress. */
struct ltt_ft_reservation {
  uint32_t old;   /* write_offset when the attempt started */
  uint32_t time;  /* the event's time stamp */
  uint32_t begin; /* running position of the record (its padding first) */
  uint32_t size;  /* padding + header + rounded payload */
  uint32_t diff;  /* reserved - committed of an opened sub-buffer: 0 when clean */
  int closing;    /* the sub-buffer holding `old` is closed by this event */
  int opening;    /* the sub-buffer holding `begin` is opened by this event */
};

/* The reservation that moves to the next sub-buffer (closing the current one
 * when `old` is inside it). Signals stay blocked from the check of
 * `write_offset` through the wait for a free sub-buffer to the
 * compare-and-set, so that no event of a signal handler can open the same
 * sub-buffer in between and take a second count for it. Returns 0 when
 * reserved, 1 to start again, -1 to drop the event. */
static __attribute__((noinline, no_instrument_function, unused)) int ltt_ft_reserve_switching(
    struct ltt_trace_area* area, uint32_t payload_size, struct ltt_ft_reservation* r) {
  r->closing = r->old % LTT_SUBBUFFER_SIZE != 0;
  r->opening = 1;
  r->begin = (r->closing ? ltt_ft_boundary_after(r->old) : r->old) + LTT_SUBBUFFER_HEADER_SIZE;
  r->size = ltt_ft_padding(area, r->begin) + LTT_EVENT_HEADER_SIZE + payload_size;
  /* Checked before the wait, so that a record that can never be written
   * takes no count of a sub-buffer it will not use. */
  if (r->begin % LTT_SUBBUFFER_SIZE + r->size > LTT_SUBBUFFER_SIZE) return -1;
  const uint32_t index = ltt_ft_index(r->begin);

  sigset_t previous;
  const int blocked = ltt_ft_block_signals(&previous) == 0;
  int status = 1;
  if (__atomic_load_n(&area->write_offset, __ATOMIC_ACQUIRE) == r->old) {
    r->diff = __atomic_load_n(&area->reserved_bytes[index], __ATOMIC_ACQUIRE) -
              __atomic_load_n(&area->committed_bytes[index], __ATOMIC_ACQUIRE);
    const int waited = r->diff == 0;
    if (waited) {
      if (ltt_ft_wait_free_subbuffer(area) != 0) {
        status = -1;
      } else if (__atomic_load_n(&area->writer_gone, __ATOMIC_ACQUIRE)) {
        ltt_sem_post(&area->free_subbuffers); /* the writer's farewell count */
        status = -1;
      }
    } else {
      /* Never completed, so never written: its count will not come back. */
      ltt_sem_post(&area->free_subbuffers);
    }
    if (status == 1) {
      uint32_t expected = r->old;
      if (__atomic_compare_exchange_n(&area->write_offset, &expected, r->begin + r->size, 0,
                                      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        status = 0;
      } else if (waited) {
        ltt_sem_post(&area->free_subbuffers);
      }
    }
  }
  if (blocked) ltt_ft_restore_signals(&previous);
  return status;
}

/* Steps after the reservation: catching up with the oldest unread
 * sub-buffer, closing and opening sub-buffers, the record itself, and its
 * commit. */
LTT_FT_INLINE void ltt_ft_write_record(struct ltt_trace_area* area,
                                       const struct ltt_ft_reservation* r, uint8_t facility_id,
                                       uint8_t event_id, const void* payload, size_t size,
                                       uint32_t payload_size) {
  const uint32_t mask = ~(LTT_SUBBUFFER_SIZE - 1u);
  const uint32_t end = r->begin + r->size;
  const uint32_t index = ltt_ft_index(r->begin);

  uint32_t read = __atomic_load_n(&area->read_offset, __ATOMIC_ACQUIRE);
  if (((end - 1u) & mask) - (read & mask) >= LTT_BUFFER_SIZE) {
    /* The writer process may advance it at the same moment; either wins. */
    __atomic_compare_exchange_n(&area->read_offset, &read, ltt_ft_boundary_after(read), 0,
                                __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    if (r->diff != 0) {
      __atomic_add_fetch(&area->committed_bytes[index], r->diff, __ATOMIC_ACQ_REL);
      __atomic_add_fetch(&area->corrupt_subbuffers, 1, __ATOMIC_RELAXED);
    }
  }
  if (r->closing && ltt_ft_close_subbuffer(area, r->old, r->time))
    ltt_usertrace_fast_buffer_switch();
  if (r->opening) {
    ltt_ft_write_open_header(area, index, r->time);
    ltt_ft_commit(area, index, LTT_SUBBUFFER_HEADER_SIZE);
  }
  if (end % LTT_SUBBUFFER_SIZE == 0 && ltt_ft_close_subbuffer(area, end, r->time))
    ltt_usertrace_fast_buffer_switch();

  uint8_t* record = area->buffer + r->begin % LTT_BUFFER_SIZE + ltt_ft_padding(area, r->begin);
  struct ltt_event_header header;
  header.time = ltt_fast_trace_stored_time(r->time);
  header.facility_id = facility_id;
  header.event_id = event_id;
  header.payload_size = (uint16_t)payload_size;
  memcpy(record, &header, sizeof header);
  if (size != 0) memcpy(record + sizeof header, payload, size);

  ltt_ft_commit(area, index, r->size);
}

/* Writes one event into `area`; see ltt_fast_trace_event(). */
LTT_FT_INLINE int ltt_ft_write_event(struct ltt_trace_area* area, uint8_t facility_id,
                                     uint8_t event_id, const void* payload, size_t size) {
  if (size > LTT_MAX_PAYLOAD_SIZE || __atomic_load_n(&area->writer_gone, __ATOMIC_ACQUIRE)) {
    __atomic_add_fetch(&area->lost_events, 1, __ATOMIC_RELAXED);
    return -1;
  }
  const uint32_t payload_size = ((uint32_t)size + 3u) & ~3u;
  struct ltt_ft_reservation r;
  for (;;) {
    r.old = __atomic_load_n(&area->write_offset, __ATOMIC_RELAXED);
    r.time = ltt_fast_trace_now();
    if (r.time == 0) break;
    if (r.old % LTT_SUBBUFFER_SIZE != 0) {
      r.begin = r.old;
      r.size = ltt_ft_padding(area, r.old) + LTT_EVENT_HEADER_SIZE + payload_size;
      if (r.old % LTT_SUBBUFFER_SIZE + r.size <= LTT_SUBBUFFER_SIZE) {
        uint32_t expected = r.old;
        if (!__atomic_compare_exchange_n(&area->write_offset, &expected, r.old + r.size, 0,
                                         __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
          continue; /* a signal handler's event came first */
        r.diff = 0;
        r.closing = r.opening = 0;
        ltt_ft_write_record(area, &r, facility_id, event_id, payload, size, payload_size);
        return 0;
      }
    }
    const int status = ltt_ft_reserve_switching(area, payload_size, &r);
    if (status < 0) break;
    if (status == 0) {
      ltt_ft_write_record(area, &r, facility_id, event_id, payload, size, payload_size);
      return 0;
    }
  }
  __atomic_add_fetch(&area->lost_events, 1, __ATOMIC_RELAXED);
  return -1;
}

/* Writes event `event_id` of facility `facility_id` with the `size` bytes at
 * `payload` (rounded up to a multiple of 4 in the record; the bytes past
 * `size` are left as they are) into the calling thread's trace area, setting
 * the thread up first when it has none (ltt_thread_init()).
 * Returns 0 when written. Returns -1 when the event is dropped: the thread
 * could not be set up (nothing is counted), or, counted in `lost_events`, the
 * clock read 0, `size` exceeds LTT_MAX_PAYLOAD_SIZE, or the thread's writer
 * process has exited early. May sleep, with signals blocked, until the writer
 * process has written out the sub-buffer it needs. Safe to call from a
 * signal handler of the thread, also while another event of the thread is
 * being written. */
LTT_FT_INLINE int ltt_fast_trace_event(uint8_t facility_id, uint8_t event_id, const void* payload,
                                       size_t size) {
  struct ltt_trace_area* area = thread_trace_info;
  if (__builtin_expect(area == NULL, 0)) {
    ltt_thread_init();
    area = thread_trace_info;
    if (area == NULL) return -1;
  }
  /* Only this thread changes the depth; a nested event restores it before
   * the outer one stores, so plain load and store are enough. */
  const uint32_t depth = __atomic_load_n(&area->nesting_depth, __ATOMIC_RELAXED);
  __atomic_store_n(&area->nesting_depth, depth + 1u, __ATOMIC_RELAXED);
  const int result = ltt_ft_write_event(area, facility_id, event_id, payload, size);
  __atomic_store_n(&area->nesting_depth, depth, __ATOMIC_RELAXED);
  return result;
}

#ifdef __cplusplus
}
#endif

#endif /* KDL_TRACING_FAST_TRACE_EVENT_H_ */
