// Reading and checking fast-trace files (the layouts of fast_trace.h): a file
// is a sequence of whole sub-buffers, each a 106-byte header followed by
// event records up to its unused tail.
#ifndef KDL_TRACING_TRACE_FILE_H_
#define KDL_TRACING_TRACE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace trace_file {

struct event_record {
  uint64_t offset = 0;  // file offset of the event header (after the padding)
  uint64_t time = 0;    // as stored: a sign-extended 32-bit time stamp
  uint8_t facility_id = 0;
  uint8_t event_id = 0;
  uint16_t payload_size = 0;     // rounded size, a multiple of 4
  std::vector<uint8_t> payload;  // payload_size bytes
};

struct subbuffer_record {
  uint64_t begin_time = 0;
  uint64_t end_time = 0;
  uint32_t unused_bytes = 0;
  std::vector<event_record> events;
};

// Checks one sub-buffer: `data` holds its LTT_SUBBUFFER_SIZE bytes, read from
// file offset `file_offset` (used in messages and event_record::offset). Returns
// true with *out filled. Returns false on the first fault with *err saying
// what is wrong and where ("event at offset 1234: payload size 6 is not a
// multiple of 4"); *out then holds the header fields and the events before
// the fault.
bool decode_subbuffer(const uint8_t* data, uint64_t file_offset, subbuffer_record* out,
                      std::string* err);

// Reads a trace file one sub-buffer at a time. Not copyable.
class trace_reader {
 public:
  enum class next_result { kSubbuffer, kEnd, kError };

  trace_reader() = default;
  trace_reader(const trace_reader&) = delete;
  trace_reader& operator=(const trace_reader&) = delete;
  // Opens `path`. Returns false with *err = "PATH: reason" when it cannot.
  bool open(const std::string& path, std::string* err);

  // kSubbuffer: the next sub-buffer checked and decoded into *out.
  // kEnd: no more sub-buffers (the file held at least one).
  // kError: *err = "sub-buffer N: fault" for a bad sub-buffer (*out holds
  // what was decoded before the fault), for a file that ends inside a
  // sub-buffer or holds none, or a read error "read: reason".
  next_result next(subbuffer_record* out, std::string* err);

  size_t subbuffers_read() const { return index_; }

 private:
  unique_fd fd_;
  size_t index_ = 0;
  std::vector<uint8_t> buffer_;
};

// Reads and checks a whole file. Returns true with every sub-buffer in *out,
// or false with *err as trace_reader gives it ("PATH: " first) and the sub-buffers
// before the fault in *out.
bool read_trace(const std::string& path, std::vector<subbuffer_record>* out, std::string* err);

// "sub-buffer N: begin B, end E, unused U"
std::string format_subbuffer(size_t index, const subbuffer_record& subbuffer);
// "  TIME facility F event E size N" then " xxxxxxxx" per 4 payload bytes, in
// file order.
std::string format_event(const event_record& event);

}  // namespace trace_file

#endif  // KDL_TRACING_TRACE_FILE_H_
