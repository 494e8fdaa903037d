// board-info run for real: on processor descriptions in temporary files, on
// the machine's own /proc/cpuinfo, and in a private mount namespace where
// the kernel's memory image has a chosen size or is missing.

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"
#include "sanitizers.h"
#include "unique_fd.h"

namespace {

const std::string kProg = PROG_BIN;

// Builds the report's first line the same way print_report does: sysname, nodename, release and
// version, each followed by one space except the last.
std::string uname_line() {
  struct utsname u;
  uname(&u);
  return std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + "\n";
}

// The C library's version through another interface than the program's.
std::string libc_line() {
  char text[64] = "";
  confstr(_CS_GNU_LIBC_VERSION, text, sizeof text);  // "glibc 2.36"
  int numbers[3] = {0, 0, 0};
  // sscanf stops at the first field it cannot match, so a missing patch number stays 0. For
  // example, "glibc 2.36" gives "2.36.0". This matches the three-number form that libc_version
  // prints, although the version is read through confstr here instead of gnu_get_libc_version.
  sscanf(text, "glibc %d.%d.%d", &numbers[0], &numbers[1], &numbers[2]);
  return "System library " + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers[2]) + "\n";
}

// What the program prints about memory on this machine: the message when
// /proc/kcore is missing (the figure is 0 then), and the figure.
std::string kcore_message() {
  // The program prints this message to standard output before the uname line. memory_mib() is
  // evaluated as an argument before print_report starts, which is why report() puts it first.
  struct stat st;
  return stat("/proc/kcore", &st) == 0 ? "" : "Could not stat /proc/kcore, failing\n";
}
std::string memory_mib() {
  struct stat st;
  // Integer division truncates, so 1048575 bytes gives "0" and 2147483648 gives "2048". A missing
  // image also gives "0", like the program.
  return stat("/proc/kcore", &st) == 0 ? std::to_string(st.st_size / 1048576) : "0";
}

// The whole report for a description whose middle line is `middle`, with
// "%M" standing for the memory figure.
std::string report(std::string middle) {
  // Each expected middle line holds "%M" once, just before "M RAM". So "%MM RAM" becomes, for
  // example, "2048M RAM".
  middle.replace(middle.find("%M"), 2, memory_mib());
  return kcore_message() + uname_line() + middle + libc_line();
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(BoardInfoTest, ReportsFromDescriptionFiles) {
  struct Case {
    const char* name;
    std::string description;
    std::string middle;
  };
  // The key is "Processor" once the tab before the colon is dropped, so each copy of this line
  // adds one to the count and sets the model.
  const std::string arm9 = "Processor\t: ARM926EJ-S rev 5 (v5l)\n";
  // Traces of the prefix rules: "Processors", "Processor" and "TypeX" all count, giving Three, and
  // the model is "second". "cpu MHz x" sets 7, then 8.9 replaces it with 8. "BogoMIPSes" matches
  // too. In "Processor: x" the key loses its "r" and in "BogoMIPS:1" its "S", so neither counts.
  // With no Processor line the model is empty, hence the two spaces after "Unknown". Two 1196.03
  // values sum to 2392.06 in single precision.
  const Case cases[] = {
      {"one processor, 263.78 BogoMIPS, no clock rate",
       arm9 + "BogoMIPS\t: 263.78\nFeatures\t: swp half thumb fastmult edsp java\n",
       "One ARM926EJ-S rev 5 (v5l) processor, 263.78 total bogomips, %MM RAM\n"},
      {"two BogoMIPS lines of 1196.03 add up in single precision",
       "Processor\t: ARMv7 Processor rev 10 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 1196.03\n"
       "processor\t: 1\nBogoMIPS\t: 1196.03\n",
       "One ARMv7 Processor rev 10 (v7l) processor, 2392.06 total bogomips, %MM RAM\n"},
      {"a clock rate of 2400.000 drops its fraction",
       arm9 + "cpu MHz\t\t: 2400.000\nBogoMIPS\t: 100\n",
       "One ARM926EJ-S rev 5 (v5l) 2400MHz processor, 100.00 total bogomips, %MM RAM\n"},
      {"thirteen processors are a number", repeat(arm9, 13) + "cpu MHz\t: 400\n",
       "13 ARM926EJ-S rev 5 (v5l) 400MHz processors, 0.00 total bogomips, %MM RAM\n"},
      {"twelve processors are still a word", repeat(arm9, 12),
       "Twelve ARM926EJ-S rev 5 (v5l) processors, 0.00 total bogomips, %MM RAM\n"},
      {"Type and Processor count two", "Type\t: sh4\n" + arm9,
       "Two ARM926EJ-S rev 5 (v5l) processors, 0.00 total bogomips, %MM RAM\n"},
      {"keys match by prefix; the last model and clock rate win",
       "Processors\t: first\nProcessor\t: second\nTypeX\t: y\ncpu MHz x\t: 7\n"
       "cpu MHz\t: 8.9\nBogoMIPSes\t: 1.5\n",
       "Three second 8MHz processors, 1.50 total bogomips, %MM RAM\n"},
      {"case matters; lines without a colon are skipped",
       "processor\t: 0\nbogomips\t: 4000\nProcessor ARM\nBogoMIPS 12\n",
       "Unknown  processor, 0.00 total bogomips, %MM RAM\n"},
      {"the character before the colon is not part of the key",
       "Processor: x\nBogoMIPS:1\nBogoMIPS\t:\t  2.25\n",
       "Unknown  processor, 2.25 total bogomips, %MM RAM\n"},
      {"a clock rate of 0 counts as missing", arm9 + "cpu MHz\t: 0.9\n",
       "One ARM926EJ-S rev 5 (v5l) processor, 0.00 total bogomips, %MM RAM\n"},
      {"last line without a line feed", arm9 + "BogoMIPS\t: 3.5",
       "One ARM926EJ-S rev 5 (v5l) processor, 3.50 total bogomips, %MM RAM\n"},
      {"empty file", "", "Unknown  processor, 0.00 total bogomips, %MM RAM\n"},
      // A step reads at most 8192 bytes: a longer line is taken in pieces,
      // so a key may start a piece.
      {"a key at the start of an 8193rd byte counts", std::string(8192, 'x') + "BogoMIPS\t: 5.00\n",
       "Unknown  processor, 5.00 total bogomips, %MM RAM\n"},
      {"a key cut by the 8192-byte step does not", std::string(8191, 'x') + "BogoMIPS\t: 5.00\n",
       "Unknown  processor, 0.00 total bogomips, %MM RAM\n"},
  };
  // All cases use one directory and write their text under the same name "cpuinfo".
  temp_dir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.write_file("cpuinfo", c.description);
    // The extra argument checks that only argv[1] is looked at. In the 8191-byte case, the first
    // 8192-byte piece ends with the "B", so the next piece starts with "ogoMIPS" and nothing is
    // added.
    child_result r = run_child({kProg, file, "ignored"});
    EXPECT_EQ(r.out, report(c.middle));
    // Standard error stays empty even without /proc/kcore, because that message goes to standard
    // output.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// "Type" lines count as processors but set no model, so every expected line has two spaces between
// the word and "processor". An "s" is added from two processors up.
TEST(BoardInfoTest, CountWords) {
  const char* words[] = {"Unknown", "One",   "Two",  "Three", "Four",   "Five",  "Six",
                         "Seven",   "Eight", "Nine", "Ten",   "Eleven", "Twelve"};
  temp_dir dir;
  // n runs over every entry of the word table, including 0 ("Unknown") and 12 ("Twelve").
  for (int n = 0; n <= 12; ++n) {
    SCOPED_TRACE(n);
    std::string file = dir.write_file("cpuinfo", repeat("Type\t: t\n", n));
    child_result r = run_child({kProg, file});
    EXPECT_EQ(r.out, report(std::string(words[n]) + "  processor" + (n >= 2 ? "s" : "") +
                            ", 0.00 total bogomips, %MM RAM\n"));
  }
}

TEST(BoardInfoTest, OptionsAndMissingFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // The program prints argv[0] before its version, and argv[0] is kProg here.
  const std::string version = kProg + " 1.1.8\n";
  const std::string help = " -h   print this help\n -v   print board-info version\n";
  // Only argv[1] is examined, so "-v -h" prints the version alone. "--help" is rewritten to "-h".
  // "-hx" and "-V" are not exact options, so they are opened as files; when that fails they get
  // the help on standard error because they start with '-'. A name without a dash gets no help.
  // "/" opens, but reading a directory fails, and any failure with an argument exits 255.
  const Case cases[] = {
      {{"-v"}, version, "", 0},
      {{"-v", "-h"}, version, "", 0},
      {{"-h"}, version + help, "", 0},
      {{"--help"}, version + help, "", 0},
      {{"-hx"}, "", "Unsupported option or file -hx not found.\n" + help, 255},
      {{"-V"}, "", "Unsupported option or file -V not found.\n" + help, 255},
      {{"/nonexistent/cpuinfo"},
       "",
       "Unsupported option or file /nonexistent/cpuinfo not found.\n",
       255},
      // A directory opens but cannot be read: no report from it either.
      {{"/"}, "", "Unsupported option or file / not found.\n", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    child_result r = run_child(argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// The option test is an exact comparison, so a file really named "-hx" in the working directory is
// reported like any other description.
TEST(BoardInfoTest, DashHxIsAFileName) {
  temp_dir dir;
  dir.write_file("-hx", "Processor\t: Z80\nBogoMIPS\t: 0.5\n");
  child_options options;
  options.cwd = dir.path();
  child_result r = run_child({kProg, "-hx"}, options);
  // The value 0.5 is printed with two decimals, so it appears as 0.50.
  EXPECT_EQ(r.out, report("One Z80 processor, 0.50 total bogomips, %MM RAM\n"));
  EXPECT_EQ(r.status, 0);
}

TEST(BoardInfoTest, MachineDescription) {
  // The machine's own description, read here line by line to know what the
  // report must say; the clock rate may change between reads, so only its
  // shape is checked.
  std::ifstream in("/proc/cpuinfo");
  if (!in) GTEST_SKIP() << "no /proc/cpuinfo";
  int count = 0;
  std::string model;
  float bogomips = 0;
  // This loop mirrors cpuinfo_add_line: the key drops the character before the colon, and the
  // value skips leading blanks and tabs.
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    // A line starting with a colon has an empty key in the program, which matches no prefix, so
    // skipping it here gives the same counts.
    if (colon == std::string::npos || colon == 0) continue;
    std::string key = line.substr(0, colon - 1);
    std::string value = line.substr(line.find_first_not_of(" \t", colon + 1) == std::string::npos
                                        ? line.size()
                                        : line.find_first_not_of(" \t", colon + 1));
    if (key.rfind("Processor", 0) == 0) ++count, model = value;
    if (key.rfind("Type", 0) == 0) ++count;
    // The running total is rounded to float after each double addition, as the program does, so
    // the two-decimal text agrees.
    if (key.rfind("BogoMIPS", 0) == 0)
      bogomips = static_cast<float>(bogomips + atof(value.c_str()));
  }
  const char* words[] = {"Unknown", "One",   "Two",  "Three", "Four",   "Five",  "Six",
                         "Seven",   "Eight", "Nine", "Ten",   "Eleven", "Twelve"};
  // This is the count word or number and the model, each followed by a space, compared exactly as
  // a prefix.
  std::string start =
      (count <= 12 ? std::string(words[count]) : std::to_string(count)) + " " + model + " ";
  char tail[128];
  // The clock rate is left out of this line. The program prints "NNNMHz " between the model and
  // "processor" only when the rate is non-zero.
  snprintf(tail, sizeof tail, "processor%s, %0.2f total bogomips, %sM RAM\n", count >= 2 ? "s" : "",
           static_cast<double>(bogomips), memory_mib().c_str());

  child_result r = run_child({kProg});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string head = kcore_message() + uname_line() + start;
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  std::string rest = r.out.substr(head.size());
  std::smatch m;
  // The optional first group takes a non-zero rate, which may be negative because the program
  // parses it as a signed integer. The second group is the rest of that line, and the third is the
  // library line.
  ASSERT_TRUE(std::regex_match(
      rest, m, std::regex("(-?[1-9][0-9]*MHz )?([^\n]*\n)(.*)", std::regex::extended)))
      << rest;
  EXPECT_EQ(m[2].str(), tail);
  EXPECT_EQ(m[3].str(), libc_line());
}

// Runs board-info in a private mount namespace whose /proc is an empty
// memory file system, holding a memory image of `kcore_size` bytes (none
// when negative). Skips the test where namespaces are not permitted.
child_result run_with_private_proc(const std::vector<std::string>& args, long long kcore_size) {
  child_options options;
  options.before_exec = [kcore_size] {
    // A new mount namespace is made, then every mount in it is made private. This keeps the tmpfs
    // laid over /proc from reaching the parent's mounts. The new /proc holds no cpuinfo.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0)
      return false;
    // A negative size leaves the empty /proc, so the stat of /proc/kcore fails.
    if (kcore_size < 0) return true;
    unique_fd kcore(open("/proc/kcore", O_CREAT | O_WRONLY, 0600));
    // ftruncate sets st_size exactly without writing data, so sizes far above the 64k limit fit as
    // a sparse file.
    return kcore && ftruncate(kcore.get(), kcore_size) == 0;
  };
  std::vector<std::string> argv = {kProg};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, options);
}

TEST(BoardInfoTest, MemoryOfTwoGibibytesAndMore) {
  struct Case {
    long long bytes;
    std::string mib;
  };
  // Traces: 2147483648 is 2^31, one past the 32-bit signed range, and gives 2048. 3 GiB plus 5 MiB
  // plus 1048575 bytes gives 3072+5 = 3077, with the last partial MiB dropped. 4 GiB plus 1 MiB
  // gives 4097. 2^47 gives 2^27 = 134217728. 1048575 gives 0.
  const Case cases[] = {
      {2147483648LL, "2048"},
      {3LL * 1073741824 + 5 * 1048576 + 1048575, "3077"},
      {4294967296LL + 1048576, "4097"},
      {1LL << 47, "134217728"},
      {1048575, "0"},
  };
  temp_dir dir;
  // The description is passed by name because the private /proc has no cpuinfo. The file lives
  // outside /proc, so the child can still see it.
  std::string file = dir.write_file("cpuinfo", "Processor\t: A\n");
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime needs the real /proc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mib);
    child_result r = run_with_private_proc({file}, c.bytes);
    if (r.status == kChildSetupFailed) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.out, uname_line() + "One A processor, 0.00 total bogomips, " + c.mib + "M RAM\n" +
                         libc_line());
    EXPECT_EQ(r.status, 0);
  }
}

TEST(BoardInfoTest, MissingMemoryImageAndProcessorDescription) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime needs the real /proc";
  temp_dir dir;
  std::string file = dir.write_file("cpuinfo", "Processor\t: A\n");
  // A missing image is not an error: the message comes first, the figure is 0, and the status is
  // 0.
  child_result r = run_with_private_proc({file}, -1);
  if (r.status == kChildSetupFailed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r.out, "Could not stat /proc/kcore, failing\n" + uname_line() +
                       "One A processor, 0.00 total bogomips, 0M RAM\n" + libc_line());
  EXPECT_EQ(r.status, 0);

  // Without an argument the empty /proc has no cpuinfo, so the run exits 254. The kcore message
  // never appears because memory_mib runs only after a successful read.
  r = run_with_private_proc({}, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Could not open /proc/cpuinfo.\n");
  EXPECT_EQ(r.status, 254);
}

TEST(BoardInfoTest, WriteErrorIsNotSuccess) {
  // A report that went nowhere must not end with status 0.
  child_options options;
  // Writes to /dev/full fail with ENOSPC. The version text sits in stdio's buffer until
  // finish_output flushes it, and that errno names the error.
  options.stdout_path = "/dev/full";
  child_result r = run_child({kProg, "-v"}, options);
  EXPECT_EQ(r.err, "board-info: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
