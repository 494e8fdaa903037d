// Builds sub-buffers byte by byte, the way the file format describes them,
// for tests of the trace file reader and of trace-dump.
#ifndef KDL_TRACING_TRACE_BUILDER_H_
#define KDL_TRACING_TRACE_BUILDER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trace_test {

constexpr uint32_t kSubbufferSize = 1048576;

inline void put_le(std::string* s, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*s)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

struct built_event {
  uint32_t time;
  uint8_t facility;
  uint8_t event;
  std::vector<uint8_t> payload;  // a multiple of 4 bytes
};

// One closed sub-buffer holding `events` from offset 106 on, padded like the
// event writer pads; the unused count is what is left after the last one.
inline std::string build_subbuffer(uint32_t begin, uint32_t end,
                                   const std::vector<built_event>& events) {
  std::string s(kSubbufferSize, '\0');
  auto stored = [](uint32_t t) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(t)));
  };
  put_le(&s, 0, stored(begin), 8);
  put_le(&s, 16, stored(end), 8);
  put_le(&s, 36, kSubbufferSize, 4);
  s[40] = '\xed';
  s[41] = '\xb7';
  s[42] = '\xd6';
  s[56] = 4;
  s[58] = 7;
  s[61] = 4;
  size_t position = 106;
  for (const auto& e : events) {
    position += (4 - position % 4) % 4;
    put_le(&s, position, stored(e.time), 8);
    s[position + 8] = static_cast<char>(e.facility);
    s[position + 9] = static_cast<char>(e.event);
    put_le(&s, position + 10, e.payload.size(), 2);
    if (!e.payload.empty()) std::memcpy(&s[position + 12], e.payload.data(), e.payload.size());
    position += 12 + e.payload.size();
  }
  put_le(&s, 32, kSubbufferSize - position, 4);
  return s;
}

}  // namespace trace_test

#endif  // KDL_TRACING_TRACE_BUILDER_H_
