// byte-locator run for real on files in a temporary directory.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"

namespace {

// The program under test comes from the PROG_BIN macro, and every run passes it as argv[0], so
// usage lines print this path.
const std::string kProg = PROG_BIN;

// Matches what usage() prints when argv[0] is kProg.
std::string usage_text() {
  return kProg + " ver. 0.1\nusage:  " + kProg +
         " filename pattern_bytes\n        [prints location of pattern_bytes in file]\n";
}

// What the program prints after a search of a file of `size` bytes.
std::string search_report(size_t size, long long matches, long long first) {
  // Only stderr carries the size and count; stdout holds just the first offset, which the cases
  // give separately.
  return "filesize: " + std::to_string(size) +
         "\nnumber of pattern matches = " + std::to_string(matches) + "\n" + std::to_string(first) +
         "\n";
}

// out and err are the expected stdout and stderr in full, and status the expected exit status.
struct Case {
  const char* name;
  std::string contents;
  std::vector<std::string> pattern;
  std::string out;
  std::string err;
  int status;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so each case's file is written on its own.
    temp_dir dir;
    std::string file = dir.write_file("image", c.contents);
    std::vector<std::string> argv = {kProg, file};
    argv.insert(argv.end(), c.pattern.begin(), c.pattern.end());
    child_result r = run_child(argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(ByteLocatorTest, Searches) {
  const std::string hello = "hello world";
  std::string binary("\x00\xff\x00\xff\xff", 5);
  // Worked numbers: "AA" in "xxAAAAyy" fits at offsets 2, 3 and 4, giving 3 matches, first 2.
  // "0x0041" is cut to "0x004", which is byte 4, found at offset 3. "-1" wraps to 255, so
  // 0,255,255 first fits at offset 2 of the binary data.
  run_cases({
      {"overlapping runs all count", "xxAAAAyy", {"65", "65"}, "2\n", search_report(8, 3, 2), 0},
      {"one byte at every offset", "aaaa", {"97"}, "0\n", search_report(4, 4, 0), 0},
      {"pattern at the very end", hello, {"0x6c", "0x64"}, "9\n", search_report(11, 1, 9), 0},
      {"pattern would reach past the end",
       hello,
       {"100", "33"},
       "-1\n",
       search_report(11, 0, -1),
       2},
      {"pattern longer than the file",
       "ab",
       {"97", "98", "99"},
       "-1\n",
       search_report(2, 0, -1),
       2},
      {"whole file is the pattern", "ab", {"97", "98"}, "0\n", search_report(2, 1, 0), 0},
      {"hexadecimal", "zzAzz", {"0x41"}, "2\n", search_report(5, 1, 2), 0},
      {"upper-case X", "zzAzz", {"0X41"}, "2\n", search_report(5, 1, 2), 0},
      {"decimal", "zzAzz", {"65"}, "2\n", search_report(5, 1, 2), 0},
      {"octal", "zzAzz", {"0101"}, "2\n", search_report(5, 1, 2), 0},
      {"only five characters are read", "zzA\x04z", {"0x0041"}, "3\n", search_report(5, 1, 3), 0},
      {"text after the number is ignored", "zzAzz", {"65abc"}, "2\n", search_report(5, 1, 2), 0},
      {"negative values wrap", binary, {"0", "-1", "-1"}, "2\n", search_report(5, 1, 2), 0},
      {"NUL and 0xff bytes", binary, {"0", "255"}, "0\n", search_report(5, 2, 0), 0},
      {"255 is the largest byte", binary, {"0xff"}, "1\n", search_report(5, 3, 1), 0},
  });
}

TEST(ByteLocatorTest, RefusesBadPatterns) {
  auto bad = [](int index, const std::string& arg) {
    return "pattern or value error in pattern # " + std::to_string(index) + " [" + arg + "]\n" +
           usage_text();
  };
  // BYTE_PATTERN_MAX is 100. In a file of 200 'A' bytes, 100 of them fit at offsets 0 through 100,
  // giving 101 matches, while 101 bytes get the bare usage.
  std::vector<std::string> hundred(100, "65");
  std::vector<std::string> hundred_and_one(101, "65");
  // "65536" fits the five-character field whole, so strtol reads it all and it is refused as above
  // 255.
  run_cases({
      {"0x100 is above a byte", "A", {"0x100"}, "", bad(0, "0x100"), 1},

      {"256 is above a byte", "A", {"256"}, "", bad(0, "256"), 1},
      {"the first five characters are above a byte", "A", {"65536"}, "", bad(0, "65536"), 1},
      {"not a number", "A", {"abc"}, "", bad(0, "abc"), 1},
      {"empty argument", "A", {""}, "", bad(0, ""), 1},
      {"the index counts pattern bytes from 0", "A", {"65", "65", "0x1ff"}, "", bad(2, "0x1ff"), 1},
      {"no pattern byte", "A", {}, "", usage_text(), 1},
      {"101 pattern bytes", std::string(200, 'A'), hundred_and_one, "", usage_text(), 1},
      {"100 pattern bytes are fine", std::string(200, 'A'), hundred, "0\n",
       search_report(200, 101, 0), 0},
  });
}

// "0x" without digits was read as the byte 0 (the number 0 and the text "x").
TEST(ByteLocatorTest, LoneHexPrefixIsABadByte) {
  // The bad argument is always the second pattern byte, hence index 1.
  auto bad = [](const std::string& arg) {
    return "pattern or value error in pattern # 1 [" + arg + "]\n" + usage_text();
  };
  // The file "A\0" lets accepted patterns 65,0 match at offset 0.
  std::string nul("A\0", 2);
  // strtol stops at the "x" of "-0x" and of "0xg", so hex_prefix_alone refuses them. "   0x1" is
  // cut to "   0x" before parsing. "0y" stops at "y" and stays 0.
  run_cases({
      {"0x", nul, {"65", "0x"}, "", bad("0x"), 1},
      {"0X", nul, {"65", "0X"}, "", bad("0X"), 1},
      {"no hexadecimal digit after 0x", nul, {"65", "0xg"}, "", bad("0xg"), 1},
      {"signed", nul, {"65", "-0x"}, "", bad("-0x"), 1},
      {"the digit lies past the five characters read", nul, {"65", "   0x1"}, "", bad("   0x1"), 1},
      {"0 followed by other text is still 0", nul, {"65", "0y"}, "0\n", search_report(2, 1, 0), 0},
      {"0x0 is 0", nul, {"65", "0x0"}, "0\n", search_report(2, 1, 0), 0},
  });
}

// None of these runs reaches a search, so stdout stays empty in each.
TEST(ByteLocatorTest, FileProblems) {
  temp_dir dir;
  std::string empty = dir.write_file("empty", "");
  std::string missing = dir.path() + "/missing";
  struct FileCase {
    const char* name;
    std::vector<std::string> argv;
    std::string err;
    int status;
  };
  const FileCase cases[] = {
      {"no arguments", {kProg}, usage_text(), 1},
      {"file name only", {kProg, empty}, usage_text(), 1},
      {"missing file", {kProg, missing, "65"}, kProg + ": cannot open '" + missing + "'\n", 3},
      {"empty file cannot be mapped",
       {kProg, empty, "65"},
       "filesize: 0\nmmap error = " + std::to_string(EINVAL) + "\n",
       4},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    child_result r = run_child(c.argv);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Random files over a small alphabet, so that matches are many and overlap,
// against a plain count of every offset.
TEST(ByteLocatorTest, AgreesWithAPlainCount) {
  // A fixed seed gives every run the same files.
  std::mt19937 rng(20261217);
  temp_dir dir;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // About 100000 bytes is less than one 256 KiB read piece, so the search runs on a single
    // piece.
    std::string data(100000 + rng() % 5000, '\0');
    for (char& c : data) c = static_cast<char>("ab\0\xff"[rng() % 4]);
    size_t pat_len = 1 + rng() % 6;
    // The pattern is cut from the data, so it occurs at least once and the exit status is 0.
    std::string pattern = data.substr(rng() % (data.size() - pat_len), pat_len);
    long long matches = 0, first = -1;
    for (size_t i = 0; i + pat_len <= data.size(); ++i) {
      if (memcmp(data.data() + i, pattern.data(), pat_len) == 0) {
        if (first < 0) first = static_cast<long long>(i);
        ++matches;
      }
    }
    std::vector<std::string> argv = {kProg, dir.write_file("random", data)};
    // Each byte goes as its decimal value, read as unsigned so 0xff passes as "255".
    for (char c : pattern) argv.push_back(std::to_string(static_cast<unsigned char>(c)));
    child_result r = run_child(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(first) + "\n");
    EXPECT_EQ(r.err, search_report(data.size(), matches, first));
  }
}

// Files of several read pieces, so that occurrences across the pieces'
// edges, overlapping ones included, are counted once each.
TEST(ByteLocatorTest, AgreesWithAPlainCountAcrossReadPieces) {
  std::mt19937 rng(20261218);
  temp_dir dir;
  for (size_t pat_len : {1u, 2u, 3u, 7u, 100u}) {
    SCOPED_TRACE(pat_len);
    // About 1.2 MB is five read pieces, too few for a second thread at 16 pieces per thread, so
    // one thread crosses four piece edges.
    std::string data(1200000 + rng() % 70000, '\0');
    // Mostly 'a' with a 'b' about once in 64, so long runs of 'a' give overlapping matches that
    // straddle piece edges.
    for (char& c : data) c = (rng() % 64 == 0) ? 'b' : 'a';
    std::string pattern = pat_len == 100 ? std::string(100, 'a') : data.substr(777777, pat_len);
    long long matches = 0, first = -1;
    for (size_t i = 0; i + pat_len <= data.size(); ++i) {
      if (memcmp(data.data() + i, pattern.data(), pat_len) == 0) {
        if (first < 0) first = static_cast<long long>(i);
        ++matches;
      }
    }
    std::vector<std::string> argv = {kProg, dir.write_file("pieces", data)};
    for (char c : pattern) argv.push_back(std::to_string(static_cast<unsigned char>(c)));
    child_result r = run_child(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(first) + "\n");
    EXPECT_EQ(r.err, search_report(data.size(), matches, first));
  }
}

// Large files are read and scanned by several threads in pieces of 256 KiB;
// occurrences planted across the pieces' edges, and a first occurrence far
// into the file, come out as a plain count finds them.
TEST(ByteLocatorTest, LargeFilesAgreeWithAPlainCount) {
  const size_t kPieceEdge = 256 * 1024;
  std::mt19937 rng(20261219);
  // 24 MiB plus 12345 bytes is 96 full pieces and one partial piece. 97 / 16 = 6, so up to four
  // threads share them where the hardware allows.
  std::string data(24 * 1024 * 1024 + 12345, 'a');
  for (char& c : data) c = (rng() % 64 == 0) ? 'b' : 'a';
  // For k = 40, 47, ..., 89, "XY" ends piece k - 1 and "ZW" starts piece k, so each of these eight
  // occurrences lies across an edge.
  for (size_t k = 40; k < 96; k += 7) data.replace(k * kPieceEdge - 2, 4, "XYZW");
  // "XXX" holds two overlapping "XX". Nothing earlier holds an "XX", so the first one found is 23
  // MiB into the file.
  data.replace(23 * 1024 * 1024, 3, "XXX");
  // An occurrence whose last byte is the file's last byte, inside the short final piece.
  data.replace(data.size() - 4, 4, "XYZW");
  temp_dir dir;
  std::string file = dir.write_file("large", data);
  for (const std::string& pattern :
       std::vector<std::string>{"XYZW", "XX", "b", "aab", std::string(100, 'a')}) {
    SCOPED_TRACE(pattern.substr(0, 8));
    long long matches = 0, first = -1;
    for (size_t i = 0; i + pattern.size() <= data.size(); ++i) {
      if (memcmp(data.data() + i, pattern.data(), pattern.size()) == 0) {
        if (first < 0) first = static_cast<long long>(i);
        ++matches;
      }
    }
    std::vector<std::string> argv = {kProg, file};
    for (char c : pattern) argv.push_back(std::to_string(static_cast<unsigned char>(c)));
    child_result r = run_child(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(first) + "\n");
    EXPECT_EQ(r.err, search_report(data.size(), matches, first));
  }
}

// A directory opens read-only, and its reported size decides the path. When the size is above
// zero, the read fails with EISDIR; at zero, the empty-file refusal applies. Both give status 4.
TEST(ByteLocatorTest, DirectoryCannotBeRead) {
  temp_dir dir;
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  child_result r = run_child({kProg, dir.path(), "65"});
  EXPECT_EQ(r.out, "");
  std::string err = "filesize: " + std::to_string(st.st_size) + "\n";
  err += st.st_size > 0 ? "read error = " + std::to_string(EISDIR) + "\n"
                        : "mmap error = " + std::to_string(EINVAL) + "\n";
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 4);
}

}  // namespace
