// The engine's mutexes and the one guard through which they are taken.
//
// Every engine mutex is class-wide (or file-wide), non-recursive and
// statically initialised. Lock and unlock results are checked; an error is
// written to the trace (mask 0x101) with the caller's signature and line, and
// the caller then carries on as if the call had succeeded.
#ifndef KDL_ENGINE_ENGINE_MUTEX_H_
#define KDL_ENGINE_ENGINE_MUTEX_H_

#include <pthread.h>

#include "thread_annotations.h"

class CAPABILITY("mutex") engine_mutex {
 public:
  constexpr engine_mutex() = default;
  engine_mutex(const engine_mutex&) = delete;
  engine_mutex& operator=(const engine_mutex&) = delete;

  // Both return the pthread result code after tracing any error.
  int lock(const char* signature, int line) ACQUIRE();
  int unlock(const char* signature, int line) RELEASE();
  // Takes the mutex only when it is free. Returns 0 when taken, else the
  // pthread result code (EBUSY when another holds it); nothing is traced.
  int trylock() TRY_ACQUIRE(0);
  // Waits on `cond`: releases the mutex while waiting and holds it again on
  // return, as pthread_cond_wait does. Returns its result code, after
  // tracing any error as lock() does.
  int wait(pthread_cond_t* cond, const char* signature, int line) REQUIRES(this);

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds `mutex` from construction to destruction, or to an earlier unlock().
class SCOPED_CAPABILITY checked_lock {
 public:
  checked_lock(engine_mutex* mutex, const char* signature, int line) ACQUIRE(mutex);
  ~checked_lock() RELEASE();
  checked_lock(const checked_lock&) = delete;
  checked_lock& operator=(const checked_lock&) = delete;

  // Releases the mutex before the end of the scope (a caller that hands over
  // to an operation taking the same lock).
  void unlock() RELEASE();

 private:
  engine_mutex* mutex_;
  const char* signature_;
  int line_;
  bool held_;
};

// Takes `mutex` for the rest of the enclosing scope, tracing errors with the
// enclosing function's signature and this line.
#define CHECKED_LOCK(mutex) checked_lock mutex_guard_(&(mutex), __PRETTY_FUNCTION__, __LINE__)

#endif  // KDL_ENGINE_ENGINE_MUTEX_H_
