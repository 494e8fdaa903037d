/* The counting semaphore in a trace area (`free_subbuffers`), shared between
 * the traced process and its writer processes through the shared mapping.
 *
 * Built on the Linux futex call with the shared (not process-private) form,
 * so that it works across fork. Same contract as the POSIX process-shared
 * semaphore: wait takes one count, sleeping while there is none; post adds
 * one and wakes a sleeper. Used by the event writer (compiled into traced
 * programs) and by the library, hence inline in a header; compiles as C and
 * C++ like fast_trace.h.
 */
#ifndef KDL_TRACING_FAST_TRACE_SEM_H_
#define KDL_TRACING_FAST_TRACE_SEM_H_

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fast_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the count; always returns 0. REQUIRES: nobody uses `sem` yet. */
static inline __attribute__((no_instrument_function)) int ltt_sem_init(struct ltt_shared_sem* sem,
                                                                       uint32_t count) {
  sem->count = count;
  sem->waiters = 0;
  sem->reserved[0] = sem->reserved[1] = 0;
  return 0;
}

/* Takes one count, sleeping until there is one or, when `timeout` is not
 * null, until that much time has passed. Returns 0, or -1 with errno
 * ETIMEDOUT, or another errno when the futex call fails otherwise than by a
 * wake-up race. Signals that interrupt the sleep are handled and the wait
 * goes on (from the start of `timeout`). */
static inline __attribute__((no_instrument_function)) int ltt_sem_timed_wait(
    struct ltt_shared_sem* sem, const struct timespec* timeout) {
  for (;;) {
    uint32_t count = __atomic_load_n(&sem->count, __ATOMIC_ACQUIRE);
    while (count != 0) {
      if (__atomic_compare_exchange_n(&sem->count, &count, count - 1, 1, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE))
        return 0;
    }
    /* The poster reads `waiters` after raising `count`, and the futex call
     * sleeps only while `count` is still 0: one of the two always sees the
     * other, so no wake-up is lost. */
    __atomic_add_fetch(&sem->waiters, 1, __ATOMIC_SEQ_CST);
    long result = syscall(SYS_futex, &sem->count, FUTEX_WAIT, 0, timeout, NULL, 0);
    int error = errno;
    __atomic_sub_fetch(&sem->waiters, 1, __ATOMIC_SEQ_CST);
    if (result != 0 && error != EAGAIN && error != EINTR) {
      errno = error;
      return -1;
    }
  }
}

/* Takes one count, sleeping until there is one. Returns 0, or -1 with errno
 * set when the futex call fails otherwise than by a wake-up race. */
static inline __attribute__((no_instrument_function)) int ltt_sem_wait(struct ltt_shared_sem* sem) {
  return ltt_sem_timed_wait(sem, NULL);
}

/* Adds one count and wakes one sleeper. Returns 0, or -1 with errno
 * EOVERFLOW when the count is at its maximum. */
static inline __attribute__((no_instrument_function)) int ltt_sem_post(struct ltt_shared_sem* sem) {
  uint32_t count = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
  do {
    if (count == UINT32_MAX) {
      errno = EOVERFLOW;
      return -1;
    }
  } while (!__atomic_compare_exchange_n(&sem->count, &count, count + 1, 1, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED));
  if (__atomic_load_n(&sem->waiters, __ATOMIC_SEQ_CST) != 0)
    syscall(SYS_futex, &sem->count, FUTEX_WAKE, 1, NULL, NULL, 0);
  return 0;
}

/* Ends the semaphore. Returns 0, or -1 with errno EBUSY while a thread
 * sleeps on it. */
static inline __attribute__((no_instrument_function)) int ltt_sem_destroy(
    struct ltt_shared_sem* sem) {
  if (__atomic_load_n(&sem->waiters, __ATOMIC_SEQ_CST) != 0) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* KDL_TRACING_FAST_TRACE_SEM_H_ */
