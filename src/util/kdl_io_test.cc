// The I/O helpers over real pipes and files: partial writes, interrupted
// writes, full non-blocking queues, errors, and whole-file reads.
// The files read are written by temp_dir, through std::ofstream: a writer
// independent of the helpers under test.

#include "kdl_io.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "child_run.h"
#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

// More than a pipe holds, so that writes block and come back partial.
std::string big_text() {
  std::string text;
  // Comma-separated counters grow to at least 1 MiB. The text differs at each offset, so a lost or
  // repeated chunk shows in the comparison.
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += std::to_string(i) + ",";
  return text;
}

// Stops at end of file, which comes only once every write end is closed. Callers therefore reset
// the write end before they join the reader.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

struct pipe_pair {
  unique_pipe ends;
  // Failing to open the pipe is reported without stopping the test, and the ends then stay unset.
  pipe_pair() { EXPECT_TRUE(ends.open(O_CLOEXEC)); }
  int read_end() const { return ends.read_end.get(); }
  int write_end() const { return ends.write_end.get(); }
};

TEST(KdlIoTest, WritesEverythingThroughPartialWrites) {
  // Both entry points must deliver every byte. On a blocking pipe the waiting variant never sees
  // EAGAIN.
  for (auto write_fn : {kdl_write_all, kdl_write_all_wait}) {
    pipe_pair p;
    const std::string text = big_text();
    std::string got;
    // The reader must run at the same time, or a write larger than the pipe holds would block for
    // ever.
    std::thread reader([&] { got = drain(p.read_end()); });
    EXPECT_EQ(write_fn(p.write_end(), text.data(), text.size()), 0);
    p.ends.write_end.reset();
    reader.join();
    EXPECT_EQ(got, text);
  }
}

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions++; }

TEST(KdlIoTest, GoesOnAfterSignalsInterruptTheWrite) {
  struct sigaction sa = {};
  sa.sa_handler = count_interruption;  // no SA_RESTART: writes come back early
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  pipe_pair p;
  const std::string text = big_text();
  // The test's own thread is kept so the reader can send SIGUSR1 to the blocked writer itself.
  pthread_t writer_thread = pthread_self();
  std::atomic<bool> done{false};
  std::string got;
  // Signals the writer while it is blocked on the full pipe, then reads.
  std::thread reader([&] {
    // Up to 20 signals are sent 1 ms apart, stopping once the write is done. Draining starts only
    // afterwards, so the pipe stays full and the write stays blocked.
    for (int i = 0; i < 20 && !done; ++i) {
      pthread_kill(writer_thread, SIGUSR1);
      usleep(1000);
    }
    got = drain(p.read_end());
  });
  int rc = kdl_write_all(p.write_end(), text.data(), text.size());
  done = true;
  p.ends.write_end.reset();
  reader.join();
  // Restores the earlier handler so that later tests see the process as it was.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0);
  // Shows the handler ran during the write, so the EINTR path had its chance.
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_EQ(got, text);
}

TEST(KdlIoTest, AClosedReaderIsAnError) {
  // With SIGPIPE ignored, a write to a pipe without a reader returns EPIPE and does not end the
  // process.
  signal(SIGPIPE, SIG_IGN);
  pipe_pair p;
  p.ends.read_end.reset();
  errno = 0;
  EXPECT_EQ(kdl_write_all(p.write_end(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  // The errno of the first failing write must reach the caller as it is.
  EXPECT_EQ(kdl_write_all(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(KdlIoTest, AFullNonBlockingQueueFailsOrIsWaitedFor) {
  const std::string text = big_text();
  {
    pipe_pair p;
    // Nothing reads this pipe, so it fills after a partial write. The next write fails with
    // EAGAIN, and kdl_write_all reports it.
    ASSERT_EQ(fcntl(p.write_end(), F_SETFL, O_NONBLOCK), 0);
    errno = 0;
    EXPECT_EQ(kdl_write_all(p.write_end(), text.data(), text.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  pipe_pair p;
  ASSERT_EQ(fcntl(p.write_end(), F_SETFL, O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] { got = drain(p.read_end()); });
  // The same full queue is waited for here, because a reader frees room.
  EXPECT_EQ(kdl_write_all_wait(p.write_end(), text.data(), text.size()), 0);
  p.ends.write_end.reset();
  reader.join();
  EXPECT_EQ(got, text);
}

class KdlReadFileTest : public ::testing::Test {
 protected:
  std::string put(const std::string& bytes) { return dir_.write_file("f", bytes); }
  temp_dir dir_;
};

TEST_F(KdlReadFileTest, ReadsWholeFiles) {
  // The cases are an empty file, a file with an embedded NUL, and a file larger than the
  // 65536-byte first buffer, so doubling runs.
  const std::string cases[] = {"", std::string("a\0b\n", 4), big_text()};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    std::string path = put(bytes);
    char* data = nullptr;
    // size starts nonzero so that an empty file shows the function resets it to 0.
    size_t size = 1;
    ASSERT_EQ(kdl_read_file(path.c_str(), &data, &size), 0);
    EXPECT_EQ(std::string(data, size), bytes);
    EXPECT_EQ(data[size], '\0');
    free(data);
    // The C++ form appends, so the prefix must survive.
    std::string text = "kept:";
    ASSERT_TRUE(kdl_read_file(path.c_str(), &text));
    EXPECT_EQ(text, "kept:" + bytes);
  }
}

TEST_F(KdlReadFileTest, FailuresSayWhy) {
  struct Case {
    std::string path;
    int error;
  };
  // A directory opens for reading, but read then fails with EISDIR, which exercises the read error
  // path.
  const Case cases[] = {{dir_.path() + "/missing", ENOENT}, {dir_.path(), EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A non-null start shows that a failure sets `*data` back to null.
    char* data = reinterpret_cast<char*>(1);
    size_t size = 1;
    errno = 0;
    EXPECT_EQ(kdl_read_file(c.path.c_str(), &data, &size), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(data, nullptr);
    std::string text = "kept";
    EXPECT_FALSE(kdl_read_file(c.path.c_str(), &text));
    EXPECT_EQ(text, "kept");
  }
}

TEST_F(KdlReadFileTest, ReadsAtAnOffsetFewerOnlyAtTheEnd) {
  const std::string bytes = big_text();
  unique_fd fd(open(put(bytes).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct Case {
    size_t offset, size, expected;
  };
  // The whole file and a middle range come back full. A 100-byte request 10 bytes before the end
  // gives 10. At or past the end it gives 0.
  const Case cases[] = {{0, bytes.size(), bytes.size()},
                        {12345, 100000, 100000},
                        {bytes.size() - 10, 100, 10},
                        {bytes.size(), 100, 0},
                        {bytes.size() + 5, 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string got(c.size, '?');
    ASSERT_EQ(kdl_pread_all(fd.get(), got.data(), c.size, static_cast<off_t>(c.offset)),
              static_cast<ssize_t>(c.expected));
    // std::min keeps substr from throwing when the offset lies past the end.
    EXPECT_EQ(got.substr(0, c.expected),
              bytes.substr(std::min(c.offset, bytes.size()), c.expected));
  }
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "the file offset is left alone";

  pipe_pair p;
  char buf[4];
  errno = 0;
  // pread cannot seek on a pipe, so it fails with ESPIPE.
  EXPECT_EQ(kdl_pread_all(p.read_end(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ESPIPE);
}

}  // namespace
