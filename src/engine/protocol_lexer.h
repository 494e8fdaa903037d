// The client-interface protocol tokenizer.
#ifndef KDL_ENGINE_PROTOCOL_LEXER_H_
#define KDL_ENGINE_PROTOCOL_LEXER_H_

#include <cstddef>

enum class request_end {
  complete,   // the closing client tag or the end of input was reached
  timed_out,  // the request was not in within the limit; nothing was done
  too_large,  // the request went on past its size limit; nothing was done
};

// Reads one request from the socket `fd` in blocks, up to the closing client
// tag or the end of input, whichever comes first, then carries out its
// operations in order, extending `client_resp` and the other exchange state
// (exchange_state.h). Returns as soon as that tag is in: a client that keeps
// its side open still gets its reply. When the request is not in within
// `limit_ms`, or is larger than `max_bytes`, nothing of it is carried out.
// Bytes after the closing tag are dropped. Time is linear in the length of
// the request; memory is the request (twice, while its longest item is
// read) and what its operations build. Each run of bytes that no rule wants
// is logged once, with its length (client_log_budget bounds the lines).
// Main thread only.
request_end protocol_read_request(int fd, int limit_ms, size_t max_bytes);

#endif  // KDL_ENGINE_PROTOCOL_LEXER_H_
