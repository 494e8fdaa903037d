#include "read_ahead.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

namespace {
// Page-aligned buffers: on some processors the kernel copies into an
// unaligned buffer at a fraction of the speed.
constexpr size_t kAlign = 4096;
}  // namespace

read_ahead::read_ahead(int fd) : fd_(fd) {
  for (slot& s : slots_) s.bytes.reset(static_cast<char*>(aligned_alloc(kAlign, kSlotSize)));
  reader_ = std::thread([this] { fill(); });
}

read_ahead::~read_ahead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

void read_ahead::fill() {
  for (size_t at = 0;; ++at) {
    slot& s = slots_[at % kSlots];
    {
      // A slot is free once the caller has taken it and moved past it.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || at < taken_ + kSlots - (held_ ? 1 : 0); });
      if (stop_) return;
    }
    ssize_t n;
    if (s.bytes == nullptr) {
      n = -1;
      s.error = ENOMEM;
    } else {
      do n = read(fd_, s.bytes.get(), kSlotSize);
      while (n < 0 && errno == EINTR);
      s.error = n < 0 ? errno : 0;
    }
    s.size = n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++filled_;
    }
    changed_.notify_all();
    if (n <= 0) return;
  }
}

ssize_t read_ahead::next(const char** data) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool was_held = held_;
  held_ = false;
  if (was_held) changed_.notify_all();
  changed_.wait(lock, [&] { return taken_ < filled_; });
  slot& s = slots_[taken_ % kSlots];
  ++taken_;
  held_ = true;
  *data = s.bytes.get();
  if (s.size < 0) errno = s.error;
  return s.size;
}
