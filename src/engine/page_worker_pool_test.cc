// The page worker pool keeps to its number of workers and its line, keeps
// one worker after a burst, answers the line oldest first and ends every
// page it takes exactly once.

#include "page_worker_pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "process_threads.h"
#include "unique_fd.h"
#include "usage_counter.h"

namespace {

std::atomic<int> answers_given{0};

// Waits for the test's go-ahead on the page's connection, then writes it
// back with the number of this answer in the order the pool gave them.
void answer_when_told(client_connection& page) {
  char buf[64];
  ssize_t n = read(page.fd.get(), buf, sizeof buf);
  std::string reply = (n > 0 ? std::string(buf, n) : "") + " #" + std::to_string(++answers_given);
  ssize_t ignored = write(page.fd.get(), reply.data(), reply.size());
  (void)ignored;
}

// A page on one end of a socket pair; the test holds the other end.
struct test_page {
  unique_fd peer;
  page_worker_pool::page_ptr page;
};

test_page make_page() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return {};
  }
  return {unique_fd(ends[0]),
          std::make_unique<client_connection>(unique_fd(ends[1]), usage_ticket::issue())};
}

// Tells the page to go ahead (unless `go` is empty: told before) and
// returns everything written back until the pool ends the connection,
// within a minute.
std::string tell_and_read(const test_page& p, const std::string& go) {
  if (!go.empty() &&
      send(p.peer.get(), go.data(), go.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(go.size()))
    return "";
  std::string text;
  char buf[256];
  for (;;) {
    struct pollfd pfd = {p.peer.get(), POLLIN, 0};
    if (poll(&pfd, 1, 60000) <= 0) {
      ADD_FAILURE() << "no end of the answer within a minute: " << text;
      return text;
    }
    ssize_t n = read(p.peer.get(), buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, n);
  }
}

// The usage count returns to zero within a minute.
bool every_client_finished() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (statCounter() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// This process has `threads` threads within a minute.
bool threads_become(int threads) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (process_threads() != threads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A waiting worker never ends, so a pool must outlive its workers: the
// test's pools are kept for the rest of the process, as the engine keeps its
// own.
page_worker_pool& lasting_pool(size_t workers, size_t waiting) {
  return *new page_worker_pool(answer_when_told, workers, waiting);
}

// This process's threads, after one has been started and joined: a thread
// the build's sanitizer starts with the first one is counted too.
int threads_now() {
  std::thread([] {}).join();
  return process_threads();
}

TEST(PageWorkerPoolTest, KeepsToItsWorkersAndItsLine) {
  page_worker_pool& pool = lasting_pool(2, 3);
  const int threads_before = threads_now();
  std::vector<test_page> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(make_page());
  int error = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pool.submit(pages[i].page, &error), page_worker_pool::submission::kTaken);
    EXPECT_EQ(pages[i].page, nullptr);
  }
  // Two busy workers and three pages in line: the sixth stays with the caller.
  EXPECT_EQ(pool.submit(pages[5].page, &error), page_worker_pool::submission::kBusy);
  ASSERT_NE(pages[5].page, nullptr);
  EXPECT_TRUE(pages[5].page->fd);
  EXPECT_EQ(process_threads(), threads_before + 2);

  for (int i = 0; i < 5; ++i) {
    const std::string go = "go " + std::to_string(i);
    EXPECT_EQ(tell_and_read(pages[i], go).substr(0, go.size() + 2), go + " #");
  }
  // The line done, one worker waits and the other ends.
  EXPECT_TRUE(threads_become(threads_before + 1));
  // The page refused before goes to the waiting worker, not to a new thread.
  EXPECT_EQ(pool.submit(pages[5].page, &error), page_worker_pool::submission::kTaken);
  EXPECT_EQ(tell_and_read(pages[5], "go 5").substr(0, 6), "go 5 #");
  EXPECT_EQ(process_threads(), threads_before + 1);
  EXPECT_TRUE(every_client_finished());
}

TEST(PageWorkerPoolTest, LineIsAnsweredOldestFirst) {
  page_worker_pool& pool = lasting_pool(1, 4);
  std::vector<test_page> pages;
  for (int i = 0; i < 5; ++i) pages.push_back(make_page());
  int error = 0;
  for (auto& p : pages)
    ASSERT_EQ(pool.submit(p.page, &error), page_worker_pool::submission::kTaken);
  const int first = answers_given + 1;
  // The go-aheads go out newest first, all before any answer is read: the
  // order of the answers is the pool's alone.
  for (size_t i = pages.size(); i-- > 0;) ASSERT_EQ(write(pages[i].peer.get(), "go", 2), 2);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tell_and_read(pages[i], ""), "go #" + std::to_string(first + i));
  }
  EXPECT_TRUE(every_client_finished());
}

}  // namespace
