/*
 * Hands each submitted page to a worker thread while the caller keeps accepting clients. submit
 * either queues the page in line_ for an idle worker, starts a new detached thread through
 * start_worker, or hands the page back. A started thread runs run_worker, which answers its first
 * page and then loops through next_page. next_page either ends the worker or blocks on page_added_
 * until the line holds a page. workers_, idle_ and line_ are shared under mutex_.
 */
#include "page_worker_pool.h"

#include <cstdio>
#include <utility>

#include "detached_thread.h"
#include "trace.h"

// Carries the pool and the first page into the new thread. run_worker takes ownership of it. When
// the start fails, start_worker still holds it and takes the page back.
struct page_worker_pool::worker_start {
  page_worker_pool* pool;
  page_ptr first_page;
};

page_worker_pool::submission page_worker_pool::submit(page_ptr& page, int* start_error) {
  {
    CHECKED_LOCK(mutex_);
    // A worker waits for this page when idle workers outnumber the pages already queued. For
    // example, idle_ 1 with an empty line hands the page to that worker.
    const bool worker_waits = idle_ > line_.size();
    if (worker_waits || (workers_ >= max_workers_ && line_.size() < max_waiting_)) {
      TRACE(kTraceFlow, worker_waits ? "Handed to a waiting worker\n" : "Page waits its turn\n");
      line_.push_back(std::move(page));
      pthread_cond_signal(&page_added_);
      return submission::kTaken;
    }
    if (workers_ >= max_workers_) return submission::kBusy;
    // Counted before the thread starts: only this thread submits, and a
    // failed start gives the place back.
    ++workers_;
  }
  // Started outside the lock, since workers_ already reserves this place.
  int rc = start_worker(page);
  if (rc == 0) return submission::kTaken;
  CHECKED_LOCK(mutex_);
  --workers_;
  *start_error = rc;
  return submission::kNoThread;
}

int page_worker_pool::start_worker(page_ptr& page) {
  auto start = std::make_unique<worker_start>(worker_start{this, std::move(page)});
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    fprintf(stderr, "pthread_attr_init failed: rc (%d)\n", rc);
    // The caller gets its page back to answer itself on kNoThread.
    page = std::move(start->first_page);
    return rc;
  }
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) fprintf(stderr, "pthread_attr_setdetachstate failed: rc (%d) - ignored\n", rc);
  pthread_t thread;
  rc = start_detached_thread(&attr, run_worker, start, &thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "pthread_create failed: rc (%d)\n", rc);
    page = std::move(start->first_page);
    return rc;
  }
  TRACE(kTraceFlow, "Created thread\n");
  return 0;
}

void* page_worker_pool::run_worker(void* start) {
  page_worker_pool* pool;
  page_ptr page;
  {
    std::unique_ptr<worker_start> owned(static_cast<worker_start*>(start));
    pool = owned->pool;
    page = std::move(owned->first_page);
  }
  TRACE(kTraceFlow, "Start htmlaccess thread\n");
  while (page) {
    pool->answer_(*page);
    // The answered page is passed by value so that next_page destroys it at the point it chooses.
    page = pool->next_page(std::move(page));
  }
  TRACE(kTraceFlow, "Exit thread\n");
  return nullptr;
}

page_worker_pool::page_ptr page_worker_pool::next_page(page_ptr answered) {
  {
    CHECKED_LOCK(mutex_);
    // Another worker already waits with nothing to do: this one ends.
    if (idle_ > line_.size()) {
      --workers_;
      return nullptr;
    }
    ++idle_;
  }
  // Counted waiting before the client sees its connection end: its next
  // page, sent at once, finds this worker rather than starting another.
  answered.reset();
  CHECKED_LOCK(mutex_);
  while (line_.empty()) mutex_.wait(&page_added_, __PRETTY_FUNCTION__, __LINE__);
  --idle_;
  page_ptr page = std::move(line_.front());
  line_.pop_front();
  return page;
}
