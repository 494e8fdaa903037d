// The block extractor fed in pieces: every way of cutting an input must give
// the output and the error of the whole input at once.

#include "mark_scanner.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// An input with the whole output it gives and the message finish must return, nullptr for a clean
// end; the output includes whatever was written before the error.
struct Case {
  std::string input;
  std::string out;
  const char* error;
};

// These match finish's texts by content: the tests compare them with EXPECT_STREQ, not by pointer.
const char kEof[] = "syntax error: unexpected EOF";
const char kEofBlock[] = "syntax error: unexpected EOF after @";
const char kEofQuote[] = "syntax error: EOF inside @\"..\"";

// Cuts must be ascending offsets no greater than the input size; equal neighbours give an empty
// piece. For "@@x@" with cuts {2}, "@@" is fed and then "x@".
std::string run_in_pieces_with(bool wide, const std::string& input, const std::vector<size_t>& cuts,
                               const char** error) {
  mark_scanner scanner(wide);
  std::string out;
  size_t from = 0;
  for (size_t cut : cuts) {
    scanner.feed(input.data() + from, cut - from, &out);
    from = cut;
  }
  scanner.feed(input.data() + from, input.size() - from, &out);
  *error = scanner.finish(&out);
  return out;
}

// Traced: in "@@@@@\"@", "@@@@" is an empty block that writes "\n", then "@\"" opens a skipped
// string holding "@", so EOF lands inside it; the next case closes it.
const Case kCases[] = {
    {"x = 1; @@break main@@ y = 2;", "break main\n", nullptr},
    {"a \"s@@\\\"@@\" '@' '\\'' @@b@c @\"q@@\"@@ d@e @", "b@c q@@\n@e@", nullptr},
    {"@@@@@\"@", "\n", kEof},
    {"@@@@@\"@\"", "\n", nullptr},
    {"@'@@' @@x", "x", kEofBlock},
    {"@@x@", "x@", kEofBlock},
    {"@@x @\"y", "x y", kEofQuote},
    {"\"a\\", "", kEof},
    {"'a", "", kEof},
    {"", "", nullptr},
};

// Runs with both scanning paths; they must agree.
std::string run_in_pieces(const std::string& input, const std::vector<size_t>& cuts,
                          const char** error) {
  // The wide run's error is the one handed back; the baseline run only has to agree with it.
  // Without AVX2 both runs take the baseline path.
  std::string wide = run_in_pieces_with(true, input, cuts, error);
  const char* baseline_error;
  EXPECT_EQ(run_in_pieces_with(false, input, cuts, &baseline_error), wide);
  EXPECT_EQ(baseline_error, *error);
  return wide;
}

TEST(MarkScannerTest, WholeInput) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    const char* error;
    EXPECT_EQ(run_in_pieces(c.input, {}, &error), c.out);
    EXPECT_STREQ(error, c.error);
  }
}

TEST(MarkScannerTest, EveryCutInTwo) {
  for (const Case& c : kCases) {
    // Cuts at 0 and at the full size are included, so an empty first or last piece is also tried.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(c.input + " cut at " + std::to_string(cut));
      const char* error;
      EXPECT_EQ(run_in_pieces(c.input, {cut}, &error), c.out);
      EXPECT_STREQ(error, c.error);
    }
  }
}

TEST(MarkScannerTest, PiecesOfEverySmallSize) {
  for (const Case& c : kCases) {
    for (size_t size = 1; size <= 7; ++size) {
      SCOPED_TRACE(c.input + " in pieces of " + std::to_string(size));
      std::vector<size_t> cuts;
      // For size 3 and a 7-byte input the cuts are {3, 6}, giving pieces of 3, 3 and 1 bytes.
      for (size_t at = size; at < c.input.size(); at += size) cuts.push_back(at);
      const char* error;
      EXPECT_EQ(run_in_pieces(c.input, cuts, &error), c.out);
      EXPECT_STREQ(error, c.error);
    }
  }
}

// A lone "@" leaves the scanner waiting for one byte; the empty feed must keep that, so the next
// "@" opens a block. "x" is written and "@@" closes it with a line feed.
TEST(MarkScannerTest, EmptyPiecesChangeNothing) {
  mark_scanner scanner;
  std::string out;
  scanner.feed("@", 1, &out);
  scanner.feed("", 0, &out);
  scanner.feed("@x", 2, &out);
  scanner.feed("", 0, &out);
  scanner.feed("@@", 2, &out);
  EXPECT_EQ(out, "x\n");
  EXPECT_EQ(scanner.finish(&out), nullptr);
}

// The filter written the plain way, one byte at a time straight from its
// tables: the oracle for long inputs.
std::string reference(const std::string& in, const char** error) {
  std::string out;
  size_t i = 0;
  // Bytes come back as unsigned values, so high bytes never compare equal to a negative char.
  auto next = [&](int* c) {
    if (i == in.size()) return false;
    *c = static_cast<unsigned char>(in[i++]);
    return true;
  };
  auto skip_literal = [&](int quote) {
    for (int c; next(&c);) {
      if (c == '\\') {
        if (!next(&c)) return false;
      } else if (c == quote) {
        return true;
      }
    }
    return false;
  };
  *error = nullptr;
  for (int c; next(&c);) {
    if (c == '"' || c == '\'') {
      // The comma sets the error and then returns the output so far.
      if (!skip_literal(c)) return *error = kEof, out;
      continue;
    }
    if (c != '@') continue;
    // An "@" at the very end outside a block is written alone, with no error.
    if (!next(&c)) return out + "@";
    if (c == '"' || c == '\'') {
      if (!skip_literal(c)) return *error = kEof, out;
      continue;
    }
    if (c != '@') {
      out += '@';
      out += static_cast<char>(c);
      continue;
    }
    for (;;) {  // inside a block
      if (!next(&c)) return *error = kEofBlock, out;
      if (c != '@') {
        out += static_cast<char>(c);
        continue;
      }
      // As in finish, the dangling "@" is written before the block's error.
      if (!next(&c)) return *error = kEofBlock, out + "@";
      if (c == '@') break;
      if (c == '"') {
        for (;;) {
          // The quoted text already copied stays in the output.
          if (!next(&c)) return *error = kEofQuote, out;
          if (c == '"') break;
          out += static_cast<char>(c);
        }
        continue;
      }
      out += '@';
      out += static_cast<char>(c);
    }
    out += '\n';
  }
  return out;
}

TEST(MarkScannerTest, LongRandomInputsAgreeWithTheReference) {
  // Dense special bytes put every construct on every position of the 64-byte
  // chunks the scanner works in, and across their edges.
  std::mt19937 random(12345);
  // Three "@" and two quote marks weight the draws towards the bytes that change state; sizeof
  // minus one leaves out the terminating NUL.
  const char alphabet[] = "@@@\"\"'\\ab\n";
  for (int round = 0; round < 400; ++round) {
    size_t length = random() % 700;
    std::string input;
    for (size_t k = 0; k < length; ++k) input += alphabet[random() % (sizeof alphabet - 1)];
    SCOPED_TRACE(input);
    const char* want_error;
    std::string want = reference(input, &want_error);
    std::vector<size_t> cuts;
    // The first cut falls in 0..149 and each later one 1..150 further on, so the cuts stay
    // strictly ascending and below the length.
    for (size_t at = random() % 150; at < length; at += 1 + random() % 150) cuts.push_back(at);
    const char* error;
    EXPECT_EQ(run_in_pieces(input, {}, &error), want);
    EXPECT_STREQ(error, want_error);
    EXPECT_EQ(run_in_pieces(input, cuts, &error), want);
    EXPECT_STREQ(error, want_error);
  }
}

}  // namespace
