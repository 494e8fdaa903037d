// The page workers: threads that answer page requests while the main thread
// goes on accepting clients. Their number and the line of pages waiting for
// one are bounded, so that no flood of page requests can cost the engine
// more threads, descriptors or memory than these bounds allow.
#ifndef KDL_ENGINE_PAGE_WORKER_POOL_H_
#define KDL_ENGINE_PAGE_WORKER_POOL_H_

#include <pthread.h>

#include <cstddef>
#include <deque>
#include <memory>

#include "client_connection.h"
#include "engine_mutex.h"
#include "thread_annotations.h"

// Workers are started as pages come, up to `max_workers` at a time (one
// that ends gives its place back as the last thing it does). One that has
// answered its page takes the next; it waits for one unless another worker
// already waits, and then ends. Pages in a row from one
// browser are thus all answered by the first worker, and after a burst one
// worker is left. A page that finds every worker busy waits its turn in a
// line of at most `max_waiting` pages, oldest first. Threads start
// detached, with SIGCHLD blocked (start_detached_thread).
//
// A waiting worker never ends, so a pool must outlive its workers: the
// engine's lives for the whole process and is never destroyed. Not copyable.
class page_worker_pool {
 public:
  // Page flows run one at a time (the page-flow lock), so a few workers are
  // enough to give the pages that wait for the lock their "Please Wait"
  // answer while one flow runs.
  static constexpr size_t kDefaultWorkers = 4;
  static constexpr size_t kDefaultWaiting = 16;

  using page_ptr = std::unique_ptr<client_connection>;
  // Answers the page on its connection; runs on a worker thread. The pool
  // then destroys the page, which closes its descriptor and counts the
  // client finished.
  using answer_fn = void (*)(client_connection& page);

  enum class submission {
    kTaken,     // a worker answers the page
    kBusy,      // every worker is busy and the line is full
    kNoThread,  // a worker was to be started for it and could not start
  };

  page_worker_pool(answer_fn answer, size_t max_workers, size_t max_waiting)
      : answer_(answer), max_workers_(max_workers), max_waiting_(max_waiting) {}
  page_worker_pool(const page_worker_pool&) = delete;
  page_worker_pool& operator=(const page_worker_pool&) = delete;

  // Gives `page` to a waiting worker; else to a new worker while fewer than
  // `max_workers` run; else to the line while it holds fewer than
  // `max_waiting` pages. On kTaken the pool owns `page` (now empty). On
  // kBusy and kNoThread `page` stays with the caller, who answers it; after
  // kNoThread `*start_error` holds pthread_create's code, which is also
  // written to standard error ("pthread_create failed: rc (%d)"), and a
  // later page tries to start the worker again. Called from one thread only
  // (the main thread).
  submission submit(page_ptr& page, int* start_error) EXCLUDES(mutex_);

 private:
  struct worker_start;

  // The worker's thread: answers its first page, then every page it is
  // given after it, until next_page ends it.
  static void* run_worker(void* start);
  // Starts a worker whose first page is `page`; `page` is taken back when
  // the thread cannot start. Returns 0 or the failing call's error code.
  int start_worker(page_ptr& page);
  // Ends the answered page and waits for the next one; null when this
  // worker is to end, its place given back.
  page_ptr next_page(page_ptr answered) EXCLUDES(mutex_);

  const answer_fn answer_;
  const size_t max_workers_;
  const size_t max_waiting_;

  engine_mutex mutex_;
  // Signalled for each page put in the line.
  pthread_cond_t page_added_ = PTHREAD_COND_INITIALIZER;
  // Workers started and not yet ending.
  size_t workers_ GUARDED_BY(mutex_) = 0;
  // Workers that have answered their page and take the next one from the
  // line; a page in the line while idle_ exceeds its place is theirs.
  size_t idle_ GUARDED_BY(mutex_) = 0;
  std::deque<page_ptr> line_ GUARDED_BY(mutex_);
};

#endif  // KDL_ENGINE_PAGE_WORKER_POOL_H_
