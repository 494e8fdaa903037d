// Trace file checks. Every fixed byte of the sub-buffer header is compared,
// so that a file a viewer would misread is reported here first.

#include "trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fast_trace.h"

namespace trace_file {
namespace {

// The sub-buffer size. Every sub-buffer in a file is exactly this many bytes (1048576 in the
// tests), and so is every read.
constexpr uint32_t kS = LTT_SUBBUFFER_SIZE;

// Reads a T from any offset in host byte order. The memcpy avoids unaligned access, because header
// fields and event records sit at arbitrary byte offsets.
template <typename T>
T load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The format attribute lets the compiler check each call's arguments against its format string.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string string_printf(const char* format, ...) {
  // Messages longer than 255 characters are cut short by vsnprintf.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Keeps the low 32 bits and asks for their stored form, so only a value already in stored form
// survives the round trip. For example, 0xFFFFFFFFFFFFFFF0 passes, while 0x80000000 and
// 0x100000000 do not.
bool is_stored_time(uint64_t t) {
  return t == ltt_fast_trace_stored_time(static_cast<uint32_t>(t));
}

// Empty when `t` is a valid stored time stamp, else why not.
std::string time_fault(const char* what, uint64_t t) {
  // Zero is tested first because it survives the round trip and would otherwise pass.
  if (t == 0) return string_printf("%s is 0", what);
  if (!is_stored_time(t))
    return string_printf("%s %" PRIu64 " is not a 32-bit time stamp", what, t);
  return "";
}

// The bytes of a header that never change: offset, expected value.
std::string fixed_byte_fault(const uint8_t* data) {
  for (uint32_t i = 0; i < LTT_SUBBUFFER_HEADER_SIZE; ++i) {
    uint8_t expected = 0;
    if (i < 8 || (i >= 16 && i < 24) || (i >= 32 && i < 44)) continue;  // times, counts, magic
    // Apart from these three nonzero bytes (56, 58 and 61 in the tests), every checked byte must
    // be zero.
    if (i == offsetof(ltt_subbuffer_header, pointer_size)) expected = 4;
    if (i == offsetof(ltt_subbuffer_header, layout_bytes) + 1) expected = 7;
    if (i == offsetof(ltt_subbuffer_header, record_alignment)) expected = 4;
    if (data[i] != expected)
      return string_printf("header byte %u is 0x%02x, not 0x%02x", i, data[i], expected);
  }
  return "";
}

// The checks run in this order: magic, size field, fixed bytes, then unused count and times, so
// the first mismatch in that order is the one reported. The times and unused count are stored in
// *out before their own checks, so the caller sees them even when one of them fails.
std::string header_fault(const uint8_t* data, subbuffer_record* out) {
  const uint32_t magic = load<uint32_t>(data + offsetof(ltt_subbuffer_header, magic));
  if (magic != LTT_SUBBUFFER_MAGIC)
    return string_printf("magic number is 0x%08x, not 0x%08x", magic, LTT_SUBBUFFER_MAGIC);
  const uint32_t size = load<uint32_t>(data + offsetof(ltt_subbuffer_header, subbuffer_size));
  if (size != kS) return string_printf("size field is %u, not %u", size, kS);
  if (std::string fault = fixed_byte_fault(data); !fault.empty()) return fault;
  out->begin_time = load<uint64_t>(data + offsetof(ltt_subbuffer_header, begin_time));
  out->end_time = load<uint64_t>(data + offsetof(ltt_subbuffer_header, end_time));
  out->unused_bytes = load<uint32_t>(data + offsetof(ltt_subbuffer_header, unused_bytes));
  // The open marker is tested before the range check so that it gets its own message.
  if (out->unused_bytes == LTT_UNUSED_WHILE_OPEN) return "still open (unused count 0xffffffff)";
  // At most kS - 106 bytes can be unused (1048470, an empty sub-buffer). This also keeps used_end
  // in decode_subbuffer at or past the header.
  if (out->unused_bytes > kS - LTT_SUBBUFFER_HEADER_SIZE)
    return string_printf("unused count %u leaves no room for the header", out->unused_bytes);
  if (std::string fault = time_fault("begin time", out->begin_time); !fault.empty()) return fault;
  return time_fault("end time", out->end_time);
}

}  // namespace

// Resetting *out first means that on a fault it holds only this sub-buffer's header fields and the
// events decoded before the fault.
bool decode_subbuffer(const uint8_t* data, uint64_t file_offset, subbuffer_record* out,
                      std::string* err) {
  *out = subbuffer_record();
  if (std::string fault = header_fault(data, out); !fault.empty()) {
    *err = fault;
    return false;
  }
  // Events fill the bytes from the header up to here. For unused 1048436 this is 140.
  const uint32_t used_end = kS - out->unused_bytes;
  uint32_t position = LTT_SUBBUFFER_HEADER_SIZE;
  while (position < used_end) {
    // The area's buffer starts on a multiple of 4 (page + 80), so the padding
    // depends only on the position.
    const uint32_t start = position + ((0u - position) & 3u);
    const uint64_t at = file_offset + start;
    // A used end that falls inside a header, or inside the padding before it, is reported as a
    // fault rather than ending the loop quietly.
    if (start + LTT_EVENT_HEADER_SIZE > used_end) {
      *err = string_printf("event at offset %" PRIu64 ": header runs past the used part", at);
      return false;
    }
    event_record event;
    event.offset = at;
    event.time = load<uint64_t>(data + start);
    event.facility_id = data[start + 8];
    event.event_id = data[start + 9];
    // An event header is 12 bytes: time at 0, facility at 8, event at 9 and payload size at 10.
    event.payload_size = load<uint16_t>(data + start + 10);
    // Only the first fault is reported, checked in this order: time, then size a multiple of 4,
    // then payload within the used part. The sums stay far below 2^32, since start is under kS and
    // a size is at most 65535.
    std::string fault = time_fault("time", event.time);
    if (fault.empty() && event.payload_size % 4 != 0)
      fault = string_printf("payload size %u is not a multiple of 4", event.payload_size);
    if (fault.empty() && start + LTT_EVENT_HEADER_SIZE + event.payload_size > used_end)
      fault = string_printf("payload of %u bytes runs past the used part", event.payload_size);
    // The faulty event is not appended, so *out keeps only the events before it.
    if (!fault.empty()) {
      *err = string_printf("event at offset %" PRIu64 ": ", at) + fault;
      return false;
    }
    const uint8_t* payload = data + start + LTT_EVENT_HEADER_SIZE;
    event.payload.assign(payload, payload + event.payload_size);
    position = start + LTT_EVENT_HEADER_SIZE + event.payload_size;
    out->events.push_back(std::move(event));
  }
  return true;
}

bool trace_reader::open(const std::string& path, std::string* err) {
  // fd_ owns the descriptor. The buffer is sized once and reused by every call to next.
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  buffer_.resize(kS);
  return true;
}

trace_reader::next_result trace_reader::next(subbuffer_record* out, std::string* err) {
  size_t filled = 0;
  // read may return fewer bytes than asked, so it repeats until a whole sub-buffer is in, the file
  // ends, or an error occurs. EINTR is retried.
  while (filled < kS) {
    const ssize_t n = read(fd_.get(), buffer_.data() + filled, kS - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = std::string("read: ") + std::strerror(errno);
      return next_result::kError;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled == 0) {
    // End of file on a sub-buffer boundary ends the trace, except at the very start, where an
    // empty file is a fault.
    if (index_ > 0) return next_result::kEnd;
    *err = "the file holds no sub-buffer";
    return next_result::kError;
  }
  // index_ is not advanced for a cut sub-buffer, so the message names the sub-buffer that was cut.
  if (filled < kS) {
    *err = string_printf("sub-buffer %zu: the file ends after %zu of its %u bytes", index_, filled,
                         kS);
    return next_result::kError;
  }
  // index_ advances before decoding, so a sub-buffer that fails its checks still counts in
  // subbuffers_read. File offsets come from the index: an event at 124 in sub-buffer 1 is at
  // 1048700.
  const size_t index = index_++;
  std::string fault;
  if (!decode_subbuffer(buffer_.data(), static_cast<uint64_t>(index) * kS, out, &fault)) {
    *err = string_printf("sub-buffer %zu: ", index) + fault;
    return next_result::kError;
  }
  return next_result::kSubbuffer;
}

// Only sub-buffers that pass are kept, so the events decoded before a fault in the failing one are
// dropped. The message from open already starts with the path, so the path is added only to faults
// from next.
bool read_trace(const std::string& path, std::vector<subbuffer_record>* out, std::string* err) {
  out->clear();
  trace_reader reader;
  if (!reader.open(path, err)) return false;
  for (;;) {
    subbuffer_record subbuffer;
    std::string fault;
    switch (reader.next(&subbuffer, &fault)) {
      case trace_reader::next_result::kSubbuffer:
        out->push_back(std::move(subbuffer));
        break;
      case trace_reader::next_result::kEnd:
        return true;
      case trace_reader::next_result::kError:
        *err = path + ": " + fault;
        return false;
    }
  }
}

std::string format_subbuffer(size_t index, const subbuffer_record& subbuffer) {
  return string_printf("sub-buffer %zu: begin %" PRIu64 ", end %" PRIu64 ", unused %u", index,
                       subbuffer.begin_time, subbuffer.end_time, subbuffer.unused_bytes);
}

std::string format_event(const event_record& event) {
  std::string line = string_printf("  %" PRIu64 " facility %u event %u size %u", event.time,
                                   event.facility_id, event.event_id, event.payload_size);
  // Decoding keeps payloads to multiples of 4, so no bytes are left over. For example, 1 2 3 4 5 6
  // 7 8 prints as 01020304 05060708.
  for (size_t i = 0; i + 4 <= event.payload.size(); i += 4) {
    line += string_printf(" %02x%02x%02x%02x", event.payload[i], event.payload[i + 1],
                          event.payload[i + 2], event.payload[i + 3]);
  }
  return line;
}

}  // namespace trace_file
