// mark-filter run for real: a table of inputs with the exact output, error
// text and exit status each must give.

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "child_run.h"
#include "gtest/gtest.h"
#include "sanitizers.h"
#include "unique_fd.h"

namespace {

const std::string kProg = PROG_BIN;
const std::string kEof = "syntax error: unexpected EOF\n";
const std::string kEofBlock = "syntax error: unexpected EOF after @\n";
const std::string kEofQuote = "syntax error: EOF inside @\"..\"\n";

struct Case {
  const char* name;
  std::string input;
  std::string out;
  std::string err;
  int status;
};

TEST(MarkFilterTest, Table) {
  const Case cases[] = {
      {"one block", "x = 1; @@break main@@ y = 2;", "break main\n", "", 0},
      {"two blocks in order, text between dropped", "a @@one@@ b\nc @@two@@ d", "one\ntwo\n", "",
       0},
      {"empty input", "", "", "", 0},
      {"text without blocks", "int main() { return 0; }\n", "", "", 0},
      {"empty block", "@@@@", "\n", "", 0},
      {"blocks back to back", "@@a@@@@b@@", "a\nb\n", "", 0},
      {"line feeds inside a block are kept", "@@a\nb@@\n", "a\nb\n", "", 0},
      {"quoted text in a block loses @ and quotes", "@@print @\"a b\" now@@", "print a b now\n", "",
       0},
      {"quoted text copies markers and backslashes raw", "@@@\"@@ \\\"@@", "@@ \\\n", "", 0},
      {"quotes and apostrophes in a block are plain", "@@it's \"x\"@@", "it's \"x\"\n", "", 0},
      {"at sign and a character in a block", "@@a@b @\n@@", "a@b @\n\n", "", 0},
      {"marker inside a string literal", "puts(\"@@x@@\"); @@y@@", "y\n", "", 0},
      {"marker inside a character literal", "c = '@'; d = '@@'; @@z@@", "z\n", "", 0},
      {"escaped quote inside a string", "s = \"a\\\"@@b@@\"; @@c@@", "c\n", "", 0},
      {"escaped backslash ends a string", "s = \"a\\\\\" @@e@@", "e\n", "", 0},
      {"escaped apostrophe inside a character", "c = '\\''; @@d@@", "d\n", "", 0},
      {"string literal after @", "@\"@@x@@\" @@y@@", "y\n", "", 0},
      {"character literal after @", "@'@@' @@y@@", "y\n", "", 0},
      {"e-mail address writes @ and the next character", "mail bob@example.com today", "@e", "", 0},
      {"@ and a line feed", "a@\nb", "@\n", "", 0},
      {"@ at the very end", "abc@", "@", "", 0},
      {"the character after @ is taken with it", "x@a'@@' @@y@@ @@@z@@", "@ay\n@z\n", "", 0},
      {"NUL and high bytes pass through a block", std::string("@@\0\xff@@", 6),
       std::string("\0\xff\n", 3), "", 0},
      {"EOF inside a block", "a @@abc", "abc", kEofBlock, 1},
      {"EOF after @ inside a block", "@@abc@", "abc@", kEofBlock, 1},
      {"EOF right after the opening marker", "@@", "", kEofBlock, 1},
      {"EOF inside a quoted text of a block", "@@a @\"unterminated", "a unterminated", kEofQuote,
       1},
      {"EOF inside a string", "x \"open", "", kEof, 1},
      {"EOF after a backslash in a string", "\"ab\\", "", kEof, 1},
      {"EOF inside a character literal", "'o", "", kEof, 1},
      {"EOF after a backslash in a character literal", "'\\", "", kEof, 1},
      {"EOF inside a string begun by @\"", "@\"open", "", kEof, 1},
      {"EOF inside a character begun by @'", "@'x", "", kEof, 1},
      {"output before an error stays written", "@@one@@ @@two", "one\ntwo", kEofBlock, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child_options options;
    options.input = c.input;
    child_result r = run_child({kProg}, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(MarkFilterTest, LargeInputAcrossReadBoundaries) {
  // Blocks, literals and markers land on every kind of boundary of the
  // program's reads when the input is long and its lines vary in length.
  std::string input, expected;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) {
    std::string body = "blk" + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'b');
    input += "code(\"@@not " + std::to_string(i) + "@@\", '@') /* x@y */ @@" + body +
             " @\"q@@\"@@\n" + std::string(static_cast<size_t>(i % 13), ' ');
    expected += "@y" + body + " q@@\n";
  }
  child_options options;
  options.input = input;
  child_result r = run_child({kProg}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == expected) << "output differs (" << r.out.size() << " bytes, expected "
                                 << expected.size() << ")";
}

TEST(MarkFilterTest, RegularFileLargerThanTheReadAheadRing) {
  // A file gives whole pieces on every read, so the reader thread fills all
  // its buffers and waits for the scanner to hand them back many times.
  std::string input, expected;
  for (int i = 0; input.size() < 5 * 1024 * 1024; ++i) {
    input += "x = \"@@" + std::to_string(i) + "@@\"; @@block " + std::to_string(i) + "@@\n";
    expected += "block " + std::to_string(i) + "\n";
  }
  char path[] = "/tmp/mark-filter-test-XXXXXX";
  unique_fd fd(mkstemp(path));
  ASSERT_TRUE(fd);
  ASSERT_EQ(write(fd.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  fd.reset();
  child_options options;
  options.before_exec = [&path] {
    int in = open(path, O_RDONLY);
    return in >= 0 && dup2(in, 0) == 0;
  };
  child_result r = run_child({kProg}, options);
  unlink(path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == expected) << "output differs (" << r.out.size() << " bytes, expected "
                                 << expected.size() << ")";
}

// Runs mark-filter on `input` written to a file, with standard input on it
// at `offset`.
child_result run_on_file(const std::string& input, off_t offset) {
  char path[] = "/tmp/mark-filter-test-XXXXXX";
  unique_fd fd(mkstemp(path));
  if (!fd) return {};
  bool written = write(fd.get(), input.data(), input.size()) == static_cast<ssize_t>(input.size());
  fd.reset();
  child_options options;
  options.before_exec = [&path, offset] {
    int in = open(path, O_RDONLY);
    return in >= 0 && lseek(in, offset, SEEK_SET) == offset && dup2(in, 0) == 0;
  };
  child_result r = written ? run_child({kProg}, options) : child_result{};
  unlink(path);
  return r;
}

// Program-like text from a seeded generator: every construct of the filter
// in random order, so that large files put each kind of state on the
// boundaries where the program divides its work.
std::string random_text(uint32_t seed, size_t size) {
  static const char* const kTokens[] = {
      "@@",  "@\"",     "@'", "\"", "'", "\\", "@", "\n", "@x", "word ", "text with spaces",
      ";\n", "(\"@@\")"};
  std::string text;
  while (text.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    text += kTokens[(seed >> 16) % (sizeof kTokens / sizeof kTokens[0])];
  }
  return text;
}

TEST(MarkFilterTest, LargeFilesGiveWhatTheirStreamGives) {
  // Large regular files are scanned by several threads, each guessing where
  // its part begins; the output must be that of the one-thread scan of the
  // same bytes through a pipe, whatever the text does at the parts' edges.
  // Past the size from which the file is divided (4 MiB), into several
  // parts: fewer under a sanitizer, whose runtime slows every byte.
  const size_t size = (kSanitized ? 6 : 9) * 1024 * 1024;
  std::string long_block = "x = 1;\n@@";
  while (long_block.size() < size) long_block += "in the block \"'\\ @a\n";
  long_block += "@@ y = \"@@\";\n";
  std::string long_strings;
  while (long_strings.size() < size)
    long_strings += "s = \"" + std::string(300000, 'a') + "\n@@\n\"; @@b@@\n c = '\n\\'';\n";
  std::string no_line_feeds;
  while (no_line_feeds.size() < size) no_line_feeds += "a @@b\"c@@ 'd' \"e\" @f";
  struct {
    const char* name;
    std::string input;
    off_t offset;
  } const cases[] = {
      {"a block spanning the whole file", long_block, 0},
      {"strings spanning many lines", long_strings, 0},
      {"no line feeds", no_line_feeds, 0},
      {"ends inside an open block", no_line_feeds + "@@open", 0},
      {"read from an offset inside a block", long_block, 5},
      {"random text, seed 1", random_text(1, size + 1024 * 1024), 0},
      {"random text, seed 2", random_text(2, size + 1024 * 1024), 3},
      {"random text, seed 3", random_text(3, size + 3 * 1024 * 1024 + 7), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    child_options piped;
    piped.input = c.input.substr(static_cast<size_t>(c.offset));
    child_result want = run_child({kProg}, piped);
    EXPECT_FALSE(want.out.empty());
    child_result got = run_on_file(c.input, c.offset);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
    EXPECT_TRUE(got.out == want.out)
        << "output differs (" << got.out.size() << " bytes, expected " << want.out.size() << ")";
  }
}

TEST(MarkFilterTest, ReadAndWriteErrorsAreNotSuccess) {
  child_options full;
  full.input = "@@a@@";
  full.stdout_path = "/dev/full";
  child_result r = run_child({kProg}, full);
  EXPECT_EQ(r.err, "mark-filter: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);

  // Standard input on a directory: every read fails.
  child_options directory;
  directory.before_exec = [] {
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    return fd >= 0 && dup2(fd, 0) == 0;
  };
  r = run_child({kProg}, directory);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mark-filter: read error: Is a directory\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
