// Starting an engine thread that owns what it is started with.
#ifndef KDL_ENGINE_DETACHED_THREAD_H_
#define KDL_ENGINE_DETACHED_THREAD_H_

#include <pthread.h>
#include <signal.h>

#include <memory>

// Starts a thread with `attr` (the callers make it detached) running
// `start(owned)`, `owned` being released into it; when the thread cannot
// start, `owned` is taken back and still holds what it held. The thread
// begins with SIGCHLD blocked (it inherits the mask): a child ending before
// the thread could block the signal itself would run the main thread's
// handler on it, and the main loop's wait would not end for that child.
// Returns 0 with `*thread` set, or pthread_create's error code.
template <typename T>
int start_detached_thread(const pthread_attr_t* attr, void* (*start)(void*),
                          std::unique_ptr<T>& owned, pthread_t* thread) {
  sigset_t child, saved;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, &saved);
  T* handed = owned.release();
  int rc = pthread_create(thread, attr, start, handed);
  if (rc != 0) owned.reset(handed);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return rc;
}

#endif  // KDL_ENGINE_DETACHED_THREAD_H_
