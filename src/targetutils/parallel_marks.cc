#include "parallel_marks.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kdl_io.h"
#include "unique_fd.h"

namespace {

// Segments are large, so that the joining thread wakes seldom. A worker
// reads and scans each in pieces, into one buffer of its own, which stays in
// the processor's cache from the read to the scan.
constexpr size_t kSegment = 2 << 20;
constexpr size_t kPiece = 128 * 1024;
// Smaller inputs are scanned as they are read, by one thread.
constexpr off_t kParallelFrom = 4 << 20;
// The worker notes where its scan stands this often.
constexpr size_t kCheckpoint = 16 * 1024;
// One worker a processor: on a busy machine more threads get more turns.
constexpr size_t kMaxWorkers = 8;
// Segments read and scanned ahead of the join, per worker.
constexpr size_t kSlotsPerWorker = 2;
// The joining thread's own output is written once it holds this much.
constexpr size_t kFlushSize = 64 * 1024;
// Page-aligned buffers: the kernel copies to an unaligned one at a fraction
// of the speed.
constexpr size_t kAlign = 4096;

using buffer = unique_malloc<char>;

buffer aligned_buffer(size_t size) {
  return buffer(static_cast<char*>(aligned_alloc(kAlign, size)));
}

struct checkpoint {
  size_t at;          // bytes of the segment scanned
  mark_state state;   // where the worker's scan stands there
  size_t out_length;  // the worker's output so far
};

// What a worker found in one segment.
struct segment {
  off_t offset = 0;
  ssize_t size = 0;  // -1 after a read error
  int error = 0;
  std::string head;  // the bytes up to the first line feed, where the worker's scan starts
  std::vector<checkpoint> marks;
  std::string out;
  bool ready = false;
};

class parallel_scan {
 public:
  parallel_scan(int fd, off_t start, size_t workers)
      : fd_(fd), start_(start), slots_(workers * kSlotsPerWorker) {
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }

  ~parallel_scan() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    slot_free_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  parallel_scan(const parallel_scan&) = delete;
  parallel_scan& operator=(const parallel_scan&) = delete;

  // Segment `k`, once a worker has read and scanned it. Segments are taken
  // in order, each released before the next is taken.
  segment& take(size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    segment& s = slots_[k % slots_.size()];
    segment_ready_.wait(lock, [&] { return s.ready; });
    return s;
  }

  void release(segment* s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      s->ready = false;
      ++released_;
    }
    slot_free_.notify_all();
  }

 private:
  void work() {
    buffer piece = aligned_buffer(kPiece);
    for (;;) {
      size_t k;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        k = next_++;
        // The slot is free once the join has released the segment before
        // it in the ring; nothing past the end of the file is read.
        slot_free_.wait(lock, [&] { return stop_ || k > last_ || k < released_ + slots_.size(); });
        if (stop_ || k > last_) return;
      }
      segment& s = slots_[k % slots_.size()];
      s.offset = start_ + static_cast<off_t>(k * kSegment);
      fill(&s, piece.get());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (s.size < static_cast<ssize_t>(kSegment)) last_ = std::min(last_, k);
        s.ready = true;
      }
      segment_ready_.notify_one();
    }
  }

  // Reads the segment and scans it from just after its first line feed,
  // where program text is most likely outside any literal.
  void fill(segment* s, char* piece) {
    s->head.clear();
    s->marks.clear();
    s->out.clear();
    s->size = 0;
    if (piece == nullptr) {
      s->size = -1;
      s->error = ENOMEM;
      return;
    }
    mark_scanner scanner(mark_state::outside);
    bool scanning = false;
    while (s->size < static_cast<ssize_t>(kSegment)) {
      ssize_t n = kdl_pread_all(fd_, piece, kPiece, s->offset + s->size);
      if (n < 0) {
        s->size = -1;
        s->error = errno;
        return;
      }
      size_t from = 0;
      if (!scanning) {
        const void* line_end = memchr(piece, '\n', static_cast<size_t>(n));
        scanning = line_end != nullptr;
        from = scanning ? static_cast<const char*>(line_end) - piece + 1 : static_cast<size_t>(n);
        s->head.append(piece, from);
      }
      scan(s, &scanner, piece, from, static_cast<size_t>(n));
      s->size += n;
      if (n < static_cast<ssize_t>(kPiece)) break;
    }
  }

  // Scans bytes [from, to) of the piece, noting where the scan stands at each
  // checkpoint and at `to`.
  static void scan(segment* s, mark_scanner* scanner, const char* piece, size_t from, size_t to) {
    while (from < to) {
      size_t at = static_cast<size_t>(s->size) + from;  // in the segment
      size_t n = std::min(kCheckpoint - (at - s->head.size()) % kCheckpoint, to - from);
      scanner->feed(piece + from, n, &s->out);
      from += n;
      s->marks.push_back({at + n, scanner->state(), s->out.size()});
    }
  }

  const int fd_;
  const off_t start_;
  std::vector<segment> slots_;
  std::mutex mutex_;
  std::condition_variable segment_ready_;  // the join waits on it
  std::condition_variable slot_free_;      // the workers wait on it
  size_t next_ = 0;                        // the next segment a worker takes
  size_t released_ = 0;                    // segments the join is done with
  size_t last_ = SIZE_MAX;                 // the first segment found short: the file's last
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Joins a segment to the scan of everything before it: scans its start from
// the scanner's state, reading it again, up to where the worker's scan
// stands the same, then writes the output: the scanner's, then the worker's
// from there on.
filter_result join(int fd, const segment& s, int out_fd, mark_scanner* scanner, std::string* out) {
  scanner->feed(s.head.data(), s.head.size(), out);
  size_t at = s.head.size();
  size_t taken_from = 0;
  bool met = scanner->state() == mark_state::outside;
  if (!met && !s.marks.empty()) {
    buffer bytes = aligned_buffer(kCheckpoint);
    for (size_t i = 0; i < s.marks.size() && !met; ++i) {
      size_t want = s.marks[i].at - at;
      if (!bytes || kdl_pread_all(fd, bytes.get(), want, s.offset + static_cast<off_t>(at)) !=
                        static_cast<ssize_t>(want)) {
        if (bytes) errno = EIO;  // the file has shrunk since the worker read it
        return filter_result::read_error;
      }
      scanner->feed(bytes.get(), want, out);
      at = s.marks[i].at;
      taken_from = s.marks[i].out_length;
      met = scanner->state() == s.marks[i].state;
    }
  }
  if (!met) return filter_result::done;
  if (!s.marks.empty()) *scanner = mark_scanner(s.marks.back().state);
  if (s.out.size() == taken_from) return filter_result::done;
  if (kdl_write_all(out_fd, out->data(), out->size()) != 0) return filter_result::write_error;
  out->clear();
  if (kdl_write_all(out_fd, s.out.data() + taken_from, s.out.size() - taken_from) != 0)
    return filter_result::write_error;
  return filter_result::done;
}

}  // namespace

bool worth_scanning_in_parallel(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= 0 && st.st_size - at >= kParallelFrom && std::thread::hardware_concurrency() > 1;
}

filter_result scan_file_in_parallel(int fd, int out_fd, mark_scanner* scanner, std::string* out) {
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0) return filter_result::read_error;
  const size_t workers = std::min<size_t>(kMaxWorkers, std::thread::hardware_concurrency());
  parallel_scan scan(fd, start, std::max<size_t>(workers, 1));
  off_t end = start;
  for (size_t k = 0;; ++k) {
    segment& s = scan.take(k);
    if (s.size < 0) {
      errno = s.error;
      return filter_result::read_error;
    }
    filter_result joined = join(fd, s, out_fd, scanner, out);
    if (joined != filter_result::done) return joined;
    if (out->size() >= kFlushSize) {
      if (kdl_write_all(out_fd, out->data(), out->size()) != 0) return filter_result::write_error;
      out->clear();
    }
    end += s.size;
    bool last = s.size < static_cast<ssize_t>(kSegment);
    scan.release(&s);
    if (last) break;
  }
  // Left where reading to the end would leave it, for whoever shares it.
  lseek(fd, end, SEEK_SET);
  return filter_result::done;
}
