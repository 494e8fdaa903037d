// Texts that the JSON and HTML views of a trace share: JSON string quoting,
// times, function names and payloads as people read them.
#ifndef KDL_TRACING_EVENT_TEXT_H_
#define KDL_TRACING_EVENT_TEXT_H_

#include <cstdint>
#include <string>

#include "trace_file.h"

namespace trace_view {

class symbol_table;

// `text` as a JSON string literal, quotes included. Besides what JSON
// requires, "<", ">" and "&" are escaped, so that the literal can sit inside
// an HTML script element; bytes that are not valid UTF-8 become U+FFFD.
std::string json_quote(const std::string& text);

// Nanoseconds as microseconds with three decimals ("1234.567").
std::string microseconds(int64_t nanoseconds);

// The function's name from `symbols` (may be null), else "0x%08x".
std::string function_name(const symbol_table* symbols, uint32_t address);

// "0x%08x".
std::string hex32(uint32_t value);

// The payload in hexadecimal, two digits a byte in file order.
std::string payload_hex(const trace_file::event_record& event);

// The payload up to its first zero byte when that part is printable ASCII
// and not empty (strings as the sample programs trace them), else "".
std::string payload_text(const trace_file::event_record& event);

// "facility F event E".
std::string event_name(const trace_file::event_record& event);

}  // namespace trace_view

#endif  // KDL_TRACING_EVENT_TEXT_H_
