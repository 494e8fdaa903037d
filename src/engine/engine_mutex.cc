/*
 * Wraps the pthread mutex calls so that each failure is traced with the caller's signature and
 * line, while the pthread result code still goes back to the caller; checked_lock holds one such
 * mutex for a scope and releases it at most once, either at unlock() or at destruction.
 */
#include "engine_mutex.h"

#include <cstring>

#include "trace.h"

int engine_mutex::lock(const char* signature, int line) {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0 && trace_enabled(kTraceError | kTraceFunction))
    trace_function_line(signature, line, "pthread_mutex_lock error %s (%d)\n", strerror(rc), rc);
  return rc;
}

int engine_mutex::unlock(const char* signature, int line) {
  int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0 && trace_enabled(kTraceError | kTraceFunction))
    trace_function_line(signature, line, "pthread_mutex_unlock error %s (%d)\n", strerror(rc), rc);
  return rc;
}

int engine_mutex::trylock() { return pthread_mutex_trylock(&mutex_); }

int engine_mutex::wait(pthread_cond_t* cond, const char* signature, int line) {
  int rc = pthread_cond_wait(cond, &mutex_);
  if (rc != 0 && trace_enabled(kTraceError | kTraceFunction))
    trace_function_line(signature, line, "pthread_cond_wait error %s (%d)\n", strerror(rc), rc);
  return rc;
}

checked_lock::checked_lock(engine_mutex* mutex, const char* signature, int line)
    : mutex_(mutex), signature_(signature), line_(line), held_(true) {
  mutex_->lock(signature_, line_);
}

checked_lock::~checked_lock() {
  // Skipped after unlock(), which clears held_, so an early release is never repeated here.
  if (held_) mutex_->unlock(signature_, line_);
}

void checked_lock::unlock() {
  if (held_) mutex_->unlock(signature_, line_);
  held_ = false;
}
