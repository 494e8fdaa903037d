// s-record-writer run for real; its output is read back by the independent
// srec_cat and srec_info (package srecord).

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "child_run.h"

namespace {

// The path of the program under test comes from the PROG_BIN build macro.
const std::string kProg = PROG_BIN;
const std::string kHeader = "S0030000FC\n";
// The termination record names 00200000 whatever start -s gives; expect_round_trip checks this
// through srec_info.
const std::string kTermination = "S70500200000DA\n";

// The absolute path of a tool on PATH, or "" when there is none.
std::string find_tool(const std::string& name) {
  // When PATH is unset, the search falls back to "/usr/bin:/bin".
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last PATH element has no ':' after it, so it is tried, and the search ends there.
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::string random_bytes(std::mt19937* rng, size_t size) {
  std::string bytes(size, '\0');
  // Only the low byte of each generator output is kept. A fixed seed makes the image the same on
  // every run.
  for (char& c : bytes) c = static_cast<char>((*rng)() & 0xFF);
  return bytes;
}

std::string hex(unsigned long value, int digits) {
  char text[32];
  // Upper-case hex with at least `digits` digits, e.g. hex(0x1000, 1) gives "1000".
  snprintf(text, sizeof text, "%0*lX", digits, value);
  return text;
}

class SRecordWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    srec_cat_ = find_tool("srec_cat");
    srec_info_ = find_tool("srec_info");
    // ASSERT in SetUp ends the test before any tool is run.
    ASSERT_NE(srec_cat_, "") << "srec_cat missing: install the Debian package srecord";
    ASSERT_NE(srec_info_, "") << "srec_info missing: install the Debian package srecord";
  }

  // Checks `srec` (our output for `expected` placed at `start`) with the
  // independent tools: srec_info must accept every record and report one
  // data range at the right addresses; srec_cat must give back the bytes.
  void expect_round_trip(const std::string& srec, const std::string& expected, uint32_t start) {
    std::string file = dir_.write_file("out.srec", srec);
    child_result info = run_child({srec_info_, file});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err.find("checksum"), std::string::npos) << info.err;
    EXPECT_NE(info.out.find("Execution Start Address: 00200000\n"), std::string::npos);
    if (expected.empty()) {
      EXPECT_NE(info.out.find("Data:   none\n"), std::string::npos) << info.out;
    } else {
      std::smatch range;
      // The "$" requires the data line to close srec_info's output, so a second range after it
      // would fail the match.
      static const std::regex kRange("Data:\\s+([0-9A-F]+) - ([0-9A-F]+)\n$");
      ASSERT_TRUE(std::regex_search(info.out, range, kRange)) << info.out;
      EXPECT_EQ(std::stoul(range[1], nullptr, 16), start);
      // The end address is inclusive: 33 bytes at 0x200000 end at 0x200020.
      EXPECT_EQ(std::stoul(range[2], nullptr, 16), start + expected.size() - 1);
    }
    std::string back = dir_.path() + "/back.bin";
    child_result cat =
        run_child({srec_cat_, file, "-offset", "-0x" + hex(start, 1), "-o", back, "-binary"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints one line instead of both binary
    // images.
    EXPECT_TRUE(read_file(back) == expected) << "data differs after the round trip";
  }

  // Structure that the tools accept more loosely than our boot loaders:
  // upper case, one header first, full 32-byte records but for the last,
  // consecutive addresses, the fixed termination last.
  void expect_layout(const std::string& srec, size_t data_size, uint32_t start) {
    ASSERT_GE(srec.size(), kHeader.size() + kTermination.size());
    EXPECT_EQ(srec.substr(0, kHeader.size()), kHeader);
    EXPECT_EQ(srec.substr(srec.size() - kTermination.size()), kTermination);
    std::string body =
        srec.substr(kHeader.size(), srec.size() - kHeader.size() - kTermination.size());
    static const std::regex kRecord("S3([0-9A-F]{2})([0-9A-F]{8})((?:[0-9A-F]{2})+)\n");
    uint64_t address = start;
    size_t records = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), kRecord), end; it != end; ++it) {
      const std::smatch& m = *it;
      // A full record line is 79 characters: "S3" (2), count (2), address (8), 64 data digits,
      // checksum (2) and newline (1). So each record must start at its index times 79, with no gap
      // or junk in between.
      ASSERT_EQ(static_cast<size_t>(m.position()), (address - start) / 32 * 79) << "gap or junk";
      // The last group holds the data and the checksum byte, hence the minus one.
      size_t data = m[3].length() / 2 - 1;
      // The count covers the 4 address bytes, the data and the checksum: a full record gives 32+5
      // = 37 = 0x25.
      EXPECT_EQ(std::stoul(m[1], nullptr, 16), data + 5);
      EXPECT_EQ(std::stoul(m[2], nullptr, 16), address);
      address += data;
      ++records;
      // Only the record that reaches data_size may hold fewer than 32 bytes.
      if (address - start < data_size) {
        EXPECT_EQ(data, 32u);
      }
    }
    EXPECT_EQ(address - start, data_size);
    EXPECT_EQ(records, (data_size + 31) / 32);
    // A short record of d bytes takes 2d+15 characters, e.g. 33 bytes gives 79 + 17 = 96.
    EXPECT_EQ(body.size(), data_size / 32 * 79 + (data_size % 32 ? 2 * (data_size % 32) + 15 : 0));
  }

  temp_dir dir_;
  std::string srec_cat_;
  std::string srec_info_;
};

TEST_F(SRecordWriterTest, RoundTripsThroughIndependentTools) {
  std::mt19937 rng(6031);
  // The sizes straddle the 32-byte record size and the 65536-byte skip, and the largest spans
  // several reads.
  const size_t sizes[] = {0,    1,     31,    32,    33,         1023,         1024,  1025,
                          4103, 65535, 65536, 65537, 65536 + 33, 65536 + 1024, 200001};
  struct Options {
    std::vector<std::string> args;
    bool skip;
    uint32_t start;
  };
  // The variants cover -s before and after -h, a "0x" prefix, mixed-case digits, start 0 and a
  // start near the top.
  const Options variants[] = {
      {{}, true, 0x200000},
      {{"-h"}, false, 0x200000},
      {{"-h", "-s", "1000"}, false, 0x1000},
      {{"-s", "0xABCDEF"}, true, 0xABCDEF},
      {{"-s", "FfFc0000", "-h"}, false, 0xFFFC0000},
      {{"-h", "-s", "0"}, false, 0},
  };
  for (size_t size : sizes) {
    std::string image = random_bytes(&rng, size);
    std::string file = dir_.write_file("image.bin", image);
    for (const Options& o : variants) {
      std::string args;
      for (const std::string& a : o.args) args += a + " ";
      SCOPED_TRACE(args + std::to_string(size) + " bytes");
      std::vector<std::string> argv = {kProg};
      argv.insert(argv.end(), o.args.begin(), o.args.end());
      argv.push_back(file);
      child_result r = run_child(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // With the skip, images of 65536 bytes or fewer give no data, and 65537 bytes give exactly
      // one byte.
      std::string expected = o.skip ? (size > 65536 ? image.substr(65536) : "") : image;
      expect_layout(r.out, expected.size(), o.start);
      expect_round_trip(r.out, expected, o.start);
    }
  }
}

TEST_F(SRecordWriterTest, ExactRecords) {
  std::string tail;
  // The 33 bytes 0x00 to 0x20 make one full record and a one-byte record holding 0x20.
  for (int i = 0; i <= 0x20; ++i) tail += static_cast<char>(i);
  // 64 KiB of filler, which the default skip removes, so only the tail is written.
  std::string head(65536, '\x5A');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string image;
    std::string out;
  };
  const Case cases[] = {
      {"65536 + 33 bytes: the first 64 KiB are left out, 32 + 1 bytes from 200000",
       {},
       head + tail,
       kHeader +
           "S32500200000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FCA\n"
           "S306002000202099\n" +
           kTermination},
      {"-h and -s 1000: count 25 at address 00001000",
       {"-h", "-s", "1000"},
       tail,
       kHeader +
           "S32500001000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FDA\n"
           "S3060000102020A9\n" +
           kTermination},
      {"under 64 KiB without -h: header and termination only",
       {},
       std::string(65535, 'x'),
       kHeader + kTermination},
      {"exactly 64 KiB without -h", {}, head, kHeader + kTermination},
      {"empty image with -h", {"-h"}, "", kHeader + kTermination},
      {"termination stays put when -s moves the data",
       {"-h", "-s", "0x80000000"},
       "\xFF",
       kHeader + "S30680000000FF7A\n" + kTermination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(dir_.write_file("image.bin", c.image));
    child_result r = run_child(argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The hand-written records must be real ones too.
    child_result info = run_child({srec_info_, dir_.write_file("exact.srec", c.out)});
    EXPECT_EQ(info.status, 0) << info.err;
  }
}

TEST_F(SRecordWriterTest, UsageAndOpenErrors) {
  std::string image = dir_.write_file("image.bin", "data");
  // The usage line carries argv[0], which is kProg here.
  const std::string usage = "Usage: " + kProg + " [-h] [-s hexaddr] filename\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // "-hh" fails because options are compared whole. In "-s ab", "ab" is read as the address,
  // leaving no file name.
  const Case cases[] = {
      {"no argument", {}, usage},
      {"options but no file", {"-h"}, usage},
      {"argument before the file name", {"junk", image}, usage},
      {"unknown option", {"-x", image}, usage},
      {"option glued to more letters", {"-hh", image}, usage},
      {"-s without address", {"-s"}, usage},
      {"-s address unreadable", {"-s", "zz", image}, usage},
      {"-s address with junk after it", {"-s", "10g0", image}, usage},
      {"-s address of nothing but 0x", {"-s", "0x", image}, usage},
      {"-s address beyond 32 bits", {"-s", "100000000", image}, usage},
      {"-s eats the file name", {"-s", "ab"}, usage},
      {"missing file", {dir_.path() + "/missing"}, std::string("open: ") + strerror(ENOENT) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    child_result r = run_child(argv);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
  }
}

// A pipe delivers an image in pieces; reading stopped at the first short
// read, so most of a piped image went missing without any error.
TEST_F(SRecordWriterTest, ShortReadsFromAPipeDoNotEndTheImage) {
  std::mt19937 rng(77);
  std::string image = random_bytes(&rng, 300000);
  std::string file = dir_.write_file("image.bin", image);
  // The writer pauses after 1000 bytes, so the first read comes back short.
  const char* kPiped =
      "{ head -c 1000 \"$1\"; sleep 0.2; tail -c +1001 \"$1\"; } | exec \"$0\" $2 /dev/stdin";
  // With an empty skip, the unquoted $2 in the script expands to no argument at all, not to an
  // empty one.
  for (const char* skip : {"-h", ""}) {
    SCOPED_TRACE(skip);
    std::vector<std::string> from_file = {kProg, file};
    if (*skip) from_file.insert(from_file.begin() + 1, skip);
    child_result expected = run_child(from_file);
    // Inside the script, $0 is the program, $1 the image and $2 the option. /dev/stdin cannot
    // seek, so without -h the skip is read and dropped.
    child_result piped = run_child({"/bin/sh", "-c", kPiped, kProg, file, skip});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(piped.out == expected.out) << "piped output differs";
    // The header and termination lines plus one line per record: with -h, 300000/32 = 9375
    // records; without it, 234464/32 = 7327.
    EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'),
              2 + ((*skip ? 300000 : 300000 - 65536) + 31) / 32);
  }
}

// Records past FFFFFFFF wrapped to address 0 and would have been loaded
// over whatever lives there.
TEST_F(SRecordWriterTest, DataPastTheTopOfTheAddressSpaceIsRefused) {
  struct Case {
    const char* name;
    const char* start;
    size_t size;
    bool fits;
  };
  // 0xFFFFFFD0 + 48 lands exactly on 0x100000000, which is allowed. With 49 bytes, the last record
  // crosses the top. With 33 bytes from 0xFFFFFFE0, the second record would start past the top.
  const Case cases[] = {
      {"last record ends at the top", "FFFFFFD0", 48, true},
      {"last, short record ends at the top", "FFFFFFD0", 40, true},
      {"one byte at the very top", "FFFFFFFF", 1, true},
      {"a record crosses the top", "FFFFFFD0", 49, false},
      {"a record starts past the top", "FFFFFFE0", 33, false},
      {"two bytes from the very top", "FFFFFFFF", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image(c.size, 'a');
    std::string file = dir_.write_file("image.bin", image);
    child_result r = run_child({kProg, "-h", "-s", c.start, file});
    uint32_t start = static_cast<uint32_t>(std::stoul(c.start, nullptr, 16));
    if (c.fits) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      expect_layout(r.out, c.size, start);
      expect_round_trip(r.out, image, start);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, kProg + ": data reaches past address FFFFFFFF\n");
      EXPECT_EQ(r.out.find(kTermination), std::string::npos);
      // "S30600000000" would begin a one-byte record at address 0.
      EXPECT_EQ(r.out.find("S30600000000"), std::string::npos) << "wrapped to 0";
    }
  }
}

// A failed read or write ended with status 0 as if the image were whole.
TEST_F(SRecordWriterTest, ReadAndWriteFailuresAreReported) {
  // The -h leaves out the skip, so reading the directory is the first call to fail. The header is
  // flushed before the error is reported.
  child_result dir = run_child({kProg, "-h", dir_.path()});
  EXPECT_EQ(dir.status, 2);
  EXPECT_EQ(dir.out, kHeader);
  EXPECT_EQ(dir.err, std::string("read: ") + strerror(EISDIR) + "\n");

  // A small image fails at its only write, a large one at its first, with
  // most of the image still to convert.
  for (size_t size : {size_t{1000}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    std::string image = dir_.write_file("image.bin", std::string(size, 'a'));
    // Every write to /dev/full fails with ENOSPC.
    child_result full =
        run_child({"/bin/sh", "-c", "exec \"$0\" -h \"$1\" >/dev/full", kProg, image});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, std::string("write: ") + strerror(ENOSPC) + "\n");
  }
}

}  // namespace
