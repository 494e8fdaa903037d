// The earlier protocol tokenizer, kept only to compare the engine's own
// against (scanner_differential_test.cc).
#ifndef KDL_TESTS_LEGACY_PROTOCOL_LEXER_H_
#define KDL_TESTS_LEGACY_PROTOCOL_LEXER_H_

#include <cstddef>

#include "request_reader.h"

// Reads one request from the socket `fd` in blocks, up to the closing client
// tag or the end of input, then carries out its operations in order. When
// the request is not in within `limit_ms`, or is larger than `max_bytes`,
// nothing of it is carried out. Main thread only.
request_end legacy_protocol_read_request(int fd, int limit_ms, size_t max_bytes);

#endif  // KDL_TESTS_LEGACY_PROTOCOL_LEXER_H_
