// Reads a file descriptor on a thread of its own into a ring of buffers, so
// that the kernel's copy of the next pieces overlaps the caller's work on
// the current one. For filters whose scan costs about as much as the read.
#ifndef KDL_TARGETUTILS_READ_AHEAD_H_
#define KDL_TARGETUTILS_READ_AHEAD_H_

#include <stddef.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "unique_fd.h"

class read_ahead {
 public:
  // Starts reading `fd` at once. The caller must call next() until it gives
  // 0 or -1 or destroy the object, which stops the thread.
  explicit read_ahead(int fd);
  ~read_ahead();
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // The next piece of input in `*data`: its size, 0 at the end of the input,
  // or -1 after a read error (with errno set). The piece stays valid until
  // the next call.
  ssize_t next(const char** data);

 private:
  static constexpr int kSlots = 8;
  static constexpr size_t kSlotSize = 128 * 1024;

  void fill();

  struct slot {
    unique_malloc<char> bytes;
    ssize_t size = 0;
    int error = 0;
  };

  int fd_;
  slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  // Slots are filled and taken in turn; `filled_` and `taken_` count them.
  size_t filled_ = 0;
  size_t taken_ = 0;
  bool held_ = false;  // the caller still holds slot `taken_ - 1`
  bool stop_ = false;
  std::thread reader_;
};

#endif  // KDL_TARGETUTILS_READ_AHEAD_H_
