// Texts that the JSON and HTML views of a trace share: JSON string quoting,
// times, function names and payloads as people read them.
#ifndef KDL_TRACING_EVENT_TEXT_H_
#define KDL_TRACING_EVENT_TEXT_H_

#include <cstdint>
#include <string>

#include "trace_file.h"

namespace trace_view {

class SymbolTable;

// `text` as a JSON string literal, quotes included. Besides what JSON
// requires, "<", ">" and "&" are escaped, so that the literal can sit inside
// an HTML script element; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonQuote(const std::string& text);

// Nanoseconds as microseconds with three decimals ("1234.567").
std::string Microseconds(int64_t nanoseconds);

// The function's name from `symbols` (may be null), else "0x%08x".
std::string FunctionName(const SymbolTable* symbols, uint32_t address);

// "0x%08x".
std::string Hex32(uint32_t value);

// The payload in hexadecimal, two digits a byte in file order.
std::string PayloadHex(const trace_file::Event& event);

// The payload up to its first zero byte when that part is printable ASCII
// and not empty (strings as the sample programs trace them), else "".
std::string PayloadText(const trace_file::Event& event);

// "facility F event E".
std::string EventName(const trace_file::Event& event);

}  // namespace trace_view

#endif  // KDL_TRACING_EVENT_TEXT_H_
