// The marked-block extractor behind mark-filter: a state machine that takes
// its input in pieces of any size and gives exactly the output it would give
// for the whole input at once.
//
// Outside a block, "@@" opens one and quoted literals ("..." and '...',
// with backslash escapes) are skipped whole; "@\"" and "@'" also start a
// skipped literal and "@" with any other character writes both. Inside a
// block every character is written; "@@" ends it with a line feed, "@\"..\""
// writes the quoted text without the quotes, "@" with any other character
// writes both.
#ifndef KDL_TARGETUTILS_MARK_SCANNER_H_
#define KDL_TARGETUTILS_MARK_SCANNER_H_

#include <stddef.h>

#include <string>

// Where the scanner stands between two bytes. The states whose next byte
// decides alone, whatever it is, carry kMarkOneByte.
constexpr int kMarkOneByte = 0x10;
enum class mark_state {
  outside = 0,
  string = 1,
  character = 2,
  block = 3,
  block_quote = 4,
  outside_at = kMarkOneByte | 0,
  string_escape = kMarkOneByte | 1,
  character_escape = kMarkOneByte | 2,
  block_at = kMarkOneByte | 3,
};

class mark_scanner {
 public:
  // `wide_vectors`: scan with the widest vector instructions the processor
  // has; false keeps to the baseline instruction set (the output is the
  // same either way).
  explicit mark_scanner(bool wide_vectors = true) : wide_vectors_(wide_vectors) {}

  // A scanner that starts where another stood: the output of the bytes fed
  // to it is what the other would give for them.
  explicit mark_scanner(mark_state start) : state_(start) {}

  // Scans the next `n` bytes of input, appending the output to `*out`.
  void feed(const char* data, size_t n, std::string* out);

  // Ends the input; may append a last "@" to `*out`. Returns nullptr when
  // the input ended cleanly, or the syntax error message (static text,
  // without a line feed) when it ended inside a literal, a block or a quoted
  // text of a block.
  const char* finish(std::string* out);

  // Where the scanner stands after the bytes fed so far.
  mark_state state() const { return state_; }

 private:
  bool wide_vectors_ = true;
  mark_state state_ = mark_state::outside;
};

#endif  // KDL_TARGETUTILS_MARK_SCANNER_H_
