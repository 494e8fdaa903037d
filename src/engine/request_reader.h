// Reading a client's request from its socket into memory, without ever
// waiting on one client while others have something to say.
#ifndef KDL_ENGINE_REQUEST_READER_H_
#define KDL_ENGINE_REQUEST_READER_H_

#include <cstddef>
#include <string>

#include "request_scanner.h"

enum class request_end {
  complete,   // the closing client tag or the end of input was reached
  timed_out,  // the request was not in within the limit; nothing was done
  too_large,  // the request went on past its size limit; nothing was done
};

// One request as it arrives on one connection: its bytes, and where the
// tokenizer's rules say it ends once they have come. Not copyable.
class request_reader {
 public:
  enum class progress {
    more,       // not complete yet: read again when more has come
    complete,   // request() holds the whole request
    too_large,  // it went past its limit; nothing of it is to be done
  };

  explicit request_reader(size_t max_bytes) : max_bytes_(max_bytes) {}
  request_reader(const request_reader&) = delete;
  request_reader& operator=(const request_reader&) = delete;

  // Takes what has arrived on the socket `fd` without waiting for more (at
  // most `budget` bytes in this call, so that one client cannot hold the
  // others up), and says whether the request is now complete. End of input
  // and a read error (logged) end the request too.
  progress read_available(int fd, size_t budget = kDefaultBudget);

  // The bytes read so far; once complete, the request is their first
  // request_length() bytes (what came after the closing tag is not part
  // of it, and carry_out_request stops before it).
  std::string& bytes() { return bytes_; }
  size_t request_length() const { return length_; }
  // The bytes of the request read so far.
  size_t buffered() const { return bytes_.size(); }

  // What one call of read_available takes at most by default.
  static constexpr size_t kDefaultBudget = size_t{4} << 20;

 private:
  const size_t max_bytes_;
  std::string bytes_;
  request_end_finder finder_;
  size_t length_ = 0;
};

// Reads one whole request from `fd` into `reader`, waiting for it at most
// `limit_ms`; complete, or why not.
request_end read_whole_request(int fd, int limit_ms, request_reader* reader);

// Reads one whole request from `fd`, waiting for it at most `limit_ms`, and
// carries out its operations in order (carry_out_request). When it is not
// in within the limit, or is larger than `max_bytes`, nothing of it is
// carried out. Main thread only; for a single client on a socket of its own.
request_end protocol_read_request(int fd, int limit_ms, size_t max_bytes);

#endif  // KDL_ENGINE_REQUEST_READER_H_
