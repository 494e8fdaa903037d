/*
 * Formats trace values as text for the views: JSON string quoting with UTF-8 validation,
 * microsecond times with three decimals, hexadecimal addresses and payloads, symbol lookup with a
 * hexadecimal fallback, and a printable-string reading of payloads.
 */
#include "event_text.h"

#include <cinttypes>
#include <cstdio>

#include "symbol_table.h"

namespace trace_view {
namespace {

// Length of the valid UTF-8 sequence at `s`, or 0 when it is not one.
size_t utf8_length(const unsigned char* s, size_t left) {
  if (s[0] < 0x80) return 1;
  size_t length = 0;
  uint32_t min = 0;
  // The lead byte's top bits choose the length and the smallest code point that length may encode;
  // a continuation byte, or a byte of 0xf8 and up, is no lead.
  if ((s[0] & 0xe0) == 0xc0) {
    length = 2;
    min = 0x80;
  } else if ((s[0] & 0xf0) == 0xe0) {
    length = 3;
    min = 0x800;
  } else if ((s[0] & 0xf8) == 0xf0) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (length > left) return 0;
  // 0x7f >> length masks the lead byte's value bits: 0x1f for two bytes, 0x0f for three.
  uint32_t code = s[0] & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (s[i] & 0x3f);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; 0xc0 0x80 decodes to 0, below min
  // 0x80, so it fails.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80) {
      const size_t length = utf8_length(s + i, text.size() - i);
      // Only the bad lead byte is replaced, and scanning resumes at the next byte.
      if (length == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string microseconds(int64_t nanoseconds) {
  char text[32];
  // 1234567 gives 1234.567.
  std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, nanoseconds / 1000,
                nanoseconds % 1000);
  return text;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string function_name(const symbol_table* symbols, uint32_t address) {
  std::string name = symbols == nullptr ? "" : symbols->name(address);
  return name.empty() ? hex32(address) : name;
}

std::string payload_hex(const trace_file::event_record& event) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(event.payload.size() * 2);
  for (uint8_t byte : event.payload) {
    // Byte 0x3a gives "3a".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string payload_text(const trace_file::event_record& event) {
  const auto& p = event.payload;
  size_t end = 0;
  while (end < p.size() && p[end] >= 0x20 && p[end] < 0x7f) ++end;
  // A zero byte must end a non-empty printable run; reaching the payload's end, or any other byte,
  // yields "".
  if (end == 0 || end == p.size() || p[end] != 0) return "";
  // Bytes past the zero may be anything the writer left there.
  return std::string(p.begin(), p.begin() + end);
}

std::string event_name(const trace_file::event_record& event) {
  return "facility " + std::to_string(event.facility_id) + " event " +
         std::to_string(event.event_id);
}

}  // namespace trace_view
