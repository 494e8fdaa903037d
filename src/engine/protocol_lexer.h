// The client-interface protocol tokenizer.
#ifndef KDL_ENGINE_PROTOCOL_LEXER_H_
#define KDL_ENGINE_PROTOCOL_LEXER_H_

#include <cstdio>

// Reads one request from `in` and carries out each operation as soon as it is
// recognised, extending `client_resp` and the other exchange state
// (exchange_state.h). Returns after the closing client tag or at end of input,
// whichever comes first; a byte after "</client>" is never asked for, so a
// client that keeps its side open still gets its reply. Anything still
// buffered is discarded before and after. Main thread only.
void protocol_read_request(FILE* in);

#endif  // KDL_ENGINE_PROTOCOL_LEXER_H_
