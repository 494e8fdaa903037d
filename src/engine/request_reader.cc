/*
 * Reads one request from a socket into memory. read_available takes what is ready without waiting
 * and asks the end finder whether the request is whole. read_whole_request repeats that, polling
 * until a deadline, and protocol_read_request carries out only a request that came in complete.
 */
#include "request_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "trace.h"

request_reader::progress request_reader::read_available(int fd, size_t budget) {
  size_t taken = 0;
  bool ended = false;
  char block[65536];
  while (taken < budget) {
    ssize_t n = recv(fd, block, sizeof block, MSG_DONTWAIT);
    // recv fails with ENOTSOCK on a descriptor that is not a socket, so read takes its place.
    if (n < 0 && errno == ENOTSOCK) n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) TRACE(kTraceTokenizer | kTraceError, "Stream Read Error: (%s)\n", strerror(errno));
    if (n <= 0) {
      ended = true;
      break;
    }
    TRACE(kTraceTokenizer, "Read %zd bytes\n", n);
    // The check comes before appending, so the buffer never grows past max_bytes_: with a limit of
    // 65536 and 65000 bytes held, a block of 600 ends the request as too_large.
    if (bytes_.size() + static_cast<size_t>(n) > max_bytes_) return progress::too_large;
    bytes_.append(block, static_cast<size_t>(n));
    taken += static_cast<size_t>(n);
    // Most requests come whole: a complete one is not read on.
    if (static_cast<size_t>(n) < sizeof block) break;
  }
  length_ = finder_.find(bytes_, ended);
  return length_ == request_end_finder::kNotYet ? progress::more : progress::complete;
}

request_end read_whole_request(int fd, int limit_ms, request_reader* reader) {
  using request_clock = std::chrono::steady_clock;
  const auto deadline = request_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    request_reader::progress got = reader->read_available(fd);
    if (got == request_reader::progress::too_large) return request_end::too_large;
    if (got == request_reader::progress::complete) return request_end::complete;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - request_clock::now());
    // The deadline is looked at only after a read attempt, so at least one read happens even with
    // a limit of 0.
    if (left.count() <= 0) return request_end::timed_out;
    struct pollfd pfd = {fd, POLLIN, 0};
    // The result of poll is not checked: the next pass of the loop reads again and tests the
    // deadline.
    poll(&pfd, 1, left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count()));
  }
}

request_end protocol_read_request(int fd, int limit_ms, size_t max_bytes) {
  request_reader reader(max_bytes);
  request_end end = read_whole_request(fd, limit_ms, &reader);
  if (end == request_end::complete) carry_out_request(reader.bytes());
  return end;
}
