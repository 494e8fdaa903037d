// The client-interface protocol tokenizer, on requests held in memory.
//
// The rules (request_scanner.re) say where a request ends and what each
// piece of it does: one mode per block, longest match, ties going to the
// rule written first (the tags recognised in every mode, then the mode's
// tags, its item pattern, white space, and unknown data last).
#ifndef KDL_ENGINE_REQUEST_SCANNER_H_
#define KDL_ENGINE_REQUEST_SCANNER_H_

#include <cstddef>
#include <string>

// Finds where a request ends while its bytes are still arriving: the
// closing client tag, or the end of input. Each call goes on from where the
// last one stopped, so a request is looked at about once however it is cut
// into pieces: a long item is looked at again only once a byte has come
// that can end it. One per request being read; copyable.
class request_end_finder {
 public:
  static constexpr size_t kNotYet = static_cast<size_t>(-1);

  // `bytes` is all of the request read so far (it only grows from one call
  // to the next); `input_ended` says that no more will come. Returns the
  // length of the request once it is complete (the closing client tag
  // included; bytes after it are not part of it), else kNotYet.
  size_t find(const std::string& bytes, bool input_ended);

 private:
  size_t resume_ = 0;   // where the token being matched starts
  int mode_ = 0;        // the mode it starts in
  size_t checked_ = 0;  // bytes before this cannot end that token
};

// Carries out the complete request in `bytes` in one pass: each rule's
// action in order, extending `client_resp` and the other exchange state
// (exchange_state.h), up to the closing client tag or the end of `bytes`.
// Each run of bytes that no rule wants is logged once, with its length
// (client_log_budget bounds the lines). `bytes` is changed while the pass
// runs (each item is ended with a NUL in place) and restored after it.
// Main thread only.
void carry_out_request(std::string& bytes);

#endif  // KDL_ENGINE_REQUEST_SCANNER_H_
