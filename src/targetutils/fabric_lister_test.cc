// fabric-lister run for real on configuration files and an ID database in a
// temporary directory, through the access library's file method (-F).

#include <stdint.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "child_run.h"
#include "gtest/gtest.h"

namespace {

const std::string kProg = PROG_BIN;
// The usage text is split around the ID database name that the program fills in with %s.
const std::string kUsageHead =
    "Usage: fabric-lister [<switches>]\n"
    "\n"
    "-v\t\tBe verbose\n"
    "-n\t\tShow numeric ID's\n"
    "-x\t\tShow hex-dump of 128 bytes of config space\n"
    "-xx\t\tShow hex-dump of 1024 bytes of config space\n"
    "-xxx\t\tShow hex-dump of 4096 bytes of config space\n"
    "-r [<net>]\tShow only devices in selected network\n"
    "-d [<vendor>]:[<device>]\tShow only selected devices\n"
    "-m\t\tProduce machine-readable output\n"
    "-i <file>\tUse specified ID database instead of ";
const std::string kUsageTail =
    "\n-F <file>\tRead configuration data from given file\n"
    "-G\t\tEnable RIO access debugging\n";

// The cases expect this same name whenever -i is not given, so the default name printed on a bad
// option is the one --help prints.
std::string usage(const std::string& ids = "/usr/share/misc/rio.ids") {
  return kUsageHead + ids + kUsageTail;
}

// Configuration words of one device, by byte offset.
struct device {
  std::string ident;
  std::map<unsigned, uint32_t> words;
  // Extra lines are written after the identity line and before the words. For example, "size 64"
  // gives the device only 64 bytes of space.
  std::string extra;  // more lines for the device ("size 64")
};

// Configuration space as bytes, for building the expected dumps.
std::vector<unsigned char> space_of(const device& d) {
  // The space is 4096 zero bytes with each word stored high byte first. For example, 0x00050074 at
  // 0 gives the bytes 00 05 00 74.
  std::vector<unsigned char> bytes(4096, 0);
  for (const auto& [offset, word] : d.words)
    for (int i = 0; i < 4; ++i)
      bytes[offset + i] = static_cast<unsigned char>(word >> (24 - 8 * i));
  return bytes;
}

std::string config_text(const std::vector<device>& devices) {
  // Offsets in the map come out ascending. {0x7c, 0x01020304} is written as "7c: 01 02 03 04",
  // with no padding on the offset.
  std::string text = "# test fabric\n";
  char line[64];
  for (const device& d : devices) {
    text += d.ident + "\n" + d.extra;
    for (const auto& [offset, word] : d.words) {
      snprintf(line, sizeof line, "%x: %02x %02x %02x %02x\n", offset, word >> 24,
               (word >> 16) & 0xff, (word >> 8) & 0xff, word & 0xff);
      text += line;
    }
  }
  return text;
}

// A dump of the first `size` bytes as the lister prints it, built here.
std::string dump(const std::vector<unsigned char>& bytes, int size) {
  std::string out;
  char cell[16];
  // Rows are 16 bytes each, labelled with the offset as at least two hex digits, such as "00:" and
  // "3f0:". size must be a multiple of 16 and no more than 4096.
  for (int row = 0; row < size; row += 16) {
    snprintf(cell, sizeof cell, "%02x:", row);
    out += cell;
    for (int i = row; i < row + 16; ++i) {
      snprintf(cell, sizeof cell, " %02x", bytes[i]);
      out += cell;
    }
    out += "\n";
  }
  return out;
}

const char kIds[] =
    "vendor 0074 Acme Fabric\n"
    "device 0074 0005 Crossbar\n"
    "assembly 0074 0003 Carrier\n";

// Device 00:?:0005: vendor 0074, device 0005, revision 0000000a, assembly
// 0074:0003 revision 0002, with `features` and more words.
device acme(const std::string& ident, uint32_t features, std::map<unsigned, uint32_t> more = {},
            uint16_t feature_pointer = 0) {
  // Word 0 holds the device ID in its high half and the vendor ID in its low half; the "unknown
  // names" case turns 0x12345678 into Vendor 5678 Device 1234. Word 8 holds the assembly and its
  // vendor. Word 0x0c holds the assembly revision high and the first feature-block offset low.
  // Word 0x10 holds the feature bits.
  device d{ident,
           {{0x00, 0x00050074},
            {0x04, 0x0000000a},
            {0x08, 0x00030074},
            {0x0c, 0x00020000u | feature_pointer},
            {0x10, features}},
           ""};
  // Words in `more` replace the defaults at the same offset.
  for (const auto& [offset, word] : more) d.words[offset] = word;
  return d;
}

class FabricListerTest : public ::testing::Test {
 protected:
  // Runs the lister on `devices` with the test ID database and `args`.
  child_result list(const std::vector<device>& devices, std::vector<std::string> args) {
    // Each call rewrites both files under fixed names in the fixture's directory.
    std::string config = dir_.write_file("fabric", config_text(devices));
    std::string ids = dir_.write_file("ids", kIds);
    // The case arguments come after -i and -F, so they can add filters and switches to the same
    // run.
    std::vector<std::string> argv = {kProg, "-i", ids, "-F", config};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv);
  }

  temp_dir dir_;
};

const char kHead[] = "00:?:0005 | Acme Fabric Crossbar (rev 0000000a)\n";
const char kAssembly[] = "\tAssembly: Acme Fabric Carrier (rev 0002)\n";

TEST_F(FabricListerTest, Listings) {
  struct Case {
    const char* name;
    std::vector<device> devices;
    std::vector<std::string> args;
    std::string out;
  };
  // Bit 31 prints "Bridge" and bit 28 prints "Switch". The cases also use bit 30 for Memory and
  // bit 29 for Processor.
  const uint32_t bridge_switch = 1u << 31 | 1u << 28;
  // Traces: word 0x14 = 0x800 gives "8 ports". Features 0x1f<<19 | 7 give four mailboxes, a
  // doorbell and three addressing widths for memory. A feature block's header holds the next
  // offset high and the ID low: 0x02000004 is ID 4, next 0x200. A next offset pointing back at
  // 0x100 ends the chain, and so does 0xfffc, which lies beyond the copy. Source ops 0x8000, 0x400
  // and 0x4 set Read, Dbell and PWrite. "-d 74:9" is hex, and an empty vendor in ":0009" matches
  // any vendor.
  const Case cases[] = {
      {"one line per device", {acme("00:?:0005", 0)}, {}, kHead},
      {"numeric IDs", {acme("00:?:0005", 0)}, {"-n"}, "00:?:0005 | 0074:0005 (rev 0000000a)\n"},
      {"unknown names",
       {{"02:h:0010", {{0x00, 0x12345678}, {0x04, 0xdeadbeef}}, ""}},
       {},
       "02:h:0010 | Vendor 5678 Device 1234 (rev deadbeef)\n"},
      {"sorted by network, then destination ID",
       {acme("01:?:0002", 0), acme("00:?:0007", 0), acme("00:?:0005", 0)},
       {"-n"},
       "00:?:0005 | 0074:0005 (rev 0000000a)\n00:?:0007 | 0074:0005 (rev 0000000a)\n"
       "01:?:0002 | 0074:0005 (rev 0000000a)\n"},
      {"bridge and switch",
       {acme("00:?:0005", bridge_switch, {{0x14, 0x00000800}})},
       {"-v"},
       std::string(kHead) + kAssembly + "\tType: Bridge Switch \n\tSwitch Info: 8 ports\n\n\n"},
      {"memory with its addressing, and messaging",
       {acme("00:?:0005", 1u << 30 | 0x1fu << 19 | 7)},
       {"-v"},
       std::string(kHead) + kAssembly +
           "\tType: Memory \n\tAddressing: 66 bits 50 bits 34 bits \n"
           "\tMessaging: Mailbox0 Mailbox1 Mailbox2 Mailbox3 Doorbell \n\n\n"},
      {"processor with a doorbell; addressing bits alone print nothing",
       {acme("00:?:0005", 1u << 29 | 1u << 19 | 2)},
       {"-v"},
       std::string(kHead) + kAssembly + "\tType: Processor \n\tMessaging: Doorbell \n\n\n"},
      {"two feature blocks, IDs 4 and 1",
       {acme("00:?:0005", 0, {{0x100, 0x02000004}, {0x200, 0x00000001}}, 0x100)},
       {"-v"},
       std::string(kHead) + kAssembly +
           "\tType: \n\tFeatures: [LP/Serial EP] \tFeatures: [LP/LVDS EP] \n\n"},
      {"a feature ID not in the table",
       {acme("00:?:0005", 0, {{0x100, 0x00000009}}, 0x100)},
       {"-v"},
       std::string(kHead) + kAssembly + "\tType: \n\tFeatures: \n\n"},
      {"a looping chain shows each block once",
       {acme("00:?:0005", 0, {{0x100, 0x02000004}, {0x200, 0x01000005}}, 0x100)},
       {"-v"},
       std::string(kHead) + kAssembly +
           "\tType: \n\tFeatures: [LP/Serial EP] \tFeatures: [LP/Serial EP Recovery] \n\n"},
      {"a chain pointing past the copy stops",
       {acme("00:?:0005", 0, {{0x100, 0xfffc0006}}, 0x100)},
       {"-v"},
       std::string(kHead) + kAssembly + "\tType: \n\tFeatures: [LP/Serial EP Free] \n\n"},
      {"operation lines with -v -v",
       {acme("00:?:0005", 0, {{0x18, 0x8000 | 0x400 | 0x4}, {0x1c, 0xffffffff}})},
       {"-vv"},
       std::string(kHead) + kAssembly +
           "\tType: \n"
           "\tSrc Ops: Read+ Write- SWrite- WriteRsp- DataMsg- Dbell+ ATstSwp- AInc- ADec- "
           "ASet- AClr- PWrite+\n"
           "\tDst Ops: Read+ Write+ SWrite+ WriteRsp+ DataMsg+ Dbell+ ATstSwp+ AInc+ ADec+ "
           "ASet+ AClr+ PWrite+\n\n\n"},
      {"machine-readable",
       {acme("00:?:0005", 0)},
       {"-m"},
       "00:?:0005 Acme Fabric Crossbar 0000000a Acme Fabric Carrier\n"},
      {"machine-readable, numeric",
       {acme("00:?:0005", 0)},
       {"-m", "-n"},
       "00:?:0005 0074 0005 0000000a 0074 0003\n"},
      {"machine-readable, verbose",
       {acme("00:?:0005", bridge_switch)},
       {"-m", "-v"},
       "Ident:\t\t00:?:0005\nVendor:\t\tAcme Fabric\nDevice:\t\tCrossbar\nRev:\t\t0000000a\n"
       "AVendor:\tAcme Fabric\nADevice:\tCarrier\nARev:\t\t0002\n\n"},
      {"network filter",
       {acme("01:?:0002", 0), acme("00:?:0005", 0)},
       {"-n", "-r", "1"},
       "01:?:0002 | 0074:0005 (rev 0000000a)\n"},
      {"vendor and device filter",
       {acme("01:?:0002", 0), {"00:?:0003", {{0x00, 0x00090074}}, ""}},
       {"-n", "-d", "74:9"},
       "00:?:0003 | 0074:0009 (rev 00000000)\n"},
      {"a filter nothing passes", {acme("00:?:0005", 0)}, {"-d", ":0009"}, ""},
      {"an empty fabric", {}, {"-vx"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child_result r = list(c.devices, c.args);
    EXPECT_EQ(r.out, c.out);
    // None of these runs writes anything to standard error, even when nothing is listed.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(FabricListerTest, HexDumps) {
  // Each extra word fills the last four bytes of a dump size (0x7c, 0x3fc, 0xffc). A dump one row
  // short would therefore lose a non-zero word.
  device d = acme("00:?:0005", 0, {{0x7c, 0x01020304}, {0x3fc, 0xa0b0c0d0}, {0xffc, 0xcafef00d}});
  std::vector<unsigned char> bytes = space_of(d);
  struct Case {
    std::vector<std::string> args;
    int size;
    size_t rows;
    const char* last_label;
  };
  // Each -x raises the size: one gives 128 bytes, two give 1024 and three give 4096. A fourth is
  // capped at 4096 rather than growing the dump.
  const Case cases[] = {
      {{"-x"}, 128, 8, "70:"},
      {{"-xx"}, 1024, 64, "3f0:"},
      {{"-x", "-x", "-x"}, 4096, 256, "ff0:"},
      {{"-xxxx"}, 4096, 256, "ff0:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    child_result r = list({d}, c.args);
    std::string rows = dump(bytes, c.size);
    // Without -v there is no assembly line: the head, then the rows, then one empty line.
    EXPECT_EQ(r.out, std::string(kHead) + rows + "\n");
    // These two checks test the helper itself: the row count is size/16, and the last label is
    // present.
    EXPECT_EQ(static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n')), c.rows);
    EXPECT_NE(rows.find(std::string("\n") + c.last_label + " "), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(FabricListerTest, DumpAfterOperationLinesThenAnEmptyLine) {
  device d = acme("00:?:0005", 0, {{0x18, 0x8000}});
  child_result r = list({d}, {"-x", "-v", "-v"});
  // With -v -v the dump comes after the operation lines and their empty line, and one more empty
  // line ends the device.
  EXPECT_EQ(r.out, std::string(kHead) + kAssembly +
                       "\tType: \n"
                       "\tSrc Ops: Read+ Write- SWrite- WriteRsp- DataMsg- Dbell- ATstSwp- AInc- "
                       "ADec- ASet- AClr- PWrite-\n"
                       "\tDst Ops: Read- Write- SWrite- WriteRsp- DataMsg- Dbell- ATstSwp- AInc- "
                       "ADec- ASet- AClr- PWrite-\n"
                       "\n" +
                       dump(space_of(d), 128) + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FabricListerTest, DumpReadsBackAsConfiguration) {
  // A -xxx listing is itself a valid configuration file.
  device d = acme("03:a:0042", 1u << 28, {{0x14, 0x1000}, {0x100, 0x00000004}, {0xff0, 7}}, 0x100);
  child_result first = list({d}, {"-xxx"});
  ASSERT_EQ(first.status, 0);
  std::string again = dir_.write_file("again", first.out);
  // The second run reads the first run's output as its configuration, so the head line, the dump
  // rows and the empty line must parse back to the same device and print identically.
  child_result second = run_child({kProg, "-xxx", "-F", again, "-i", dir_.write_file("ids", kIds)});
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.status, 0);
}

TEST_F(FabricListerTest, UnreadableDeviceIsSkipped) {
  device small = acme("00:?:0001", 0);
  // With only 64 bytes of space, reading the full copy of this device fails.
  small.extra = "size 64\n";
  for (const char* hex : {"-n", "-xx"}) {
    SCOPED_TRACE(hex);
    child_result r = list({small, acme("00:?:0005", 0)}, {hex});
    // The printed figure is the size to be shown, 128 without -x and 1024 with -xx. The message
    // has no line feed.
    EXPECT_EQ(r.err, std::string("Unable to read ") + (hex[2] == 'x' ? "1024" : "128") +
                         " bytes of configuration space.");
    // The skipped device prints nothing, so the other device's line comes first, and the status
    // stays 0.
    EXPECT_EQ(r.out.substr(0, 10), "00:?:0005 ");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(FabricListerTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "-g" is accepted by getopt but reaches the default branch. A missing option argument also ends
  // in usage because opterr is 0. "-i my.ids" is parsed before "-g", so the usage names my.ids.
  // "--version" and "--help" count only as the sole argument. Without -F the lister looks for a
  // real fabric, and the test expects none on the machine.
  const Case cases[] = {
      {{"-g"}, usage()},
      {{"-q"}, usage()},
      {{"extra"}, usage()},
      {{"-v", "extra", "-n"}, usage()},
      {{"-i", "my.ids", "-g"}, usage("my.ids")},
      {{"-i"}, usage()},
      {{"-F"}, usage()},
      {{"--version", "-v"}, usage()},
      {{"--help", "-v"}, usage()},
      {{"-r", "net1"}, "fabric-lister: -f: Invalid network number\n"},
      {{"-d", "xyz:1"}, "fabric-lister: -d: Invalid vendor ID\n"},
      {{"-d", "1:10000"}, "fabric-lister: -d: Invalid device ID\n"},
      {{}, "fabric-lister: Cannot find any working access method.\n"},
      {{"-F", "/nonexistent/fabric"},
       "fabric-lister: Cannot open configuration file /nonexistent/fabric: No such file or "
       "directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    child_result r = run_child(argv);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(FabricListerTest, Version) {
  child_result r = run_child({kProg, "--version"});
  EXPECT_EQ(r.out, "fabric-lister version 0.10\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FabricListerTest, MalformedFilesAreFatal) {
  // "2g" is not a hex byte. The library reports it through die with the file name and line, and
  // the run exits 1 before anything is listed.
  std::string config = dir_.write_file("bad", "00:?:0001\n00: 01 2g\n");
  child_result r = run_child({kProg, "-F", config});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fabric-lister: " + config + ", line 2: bad byte value\n");
  EXPECT_EQ(r.status, 1);

  // A vendor line without a name is a syntax error. The listing never starts, so standard output
  // stays empty.
  std::string ids = dir_.write_file("bad-ids", "vendor 0074\n");
  r = run_child(
      {kProg, "-F", dir_.write_file("good", config_text({acme("00:?:0005", 0)})), "-i", ids});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fabric-lister: " + ids + ", line 1: syntax error\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(FabricListerTest, AccessDebugging) {
  std::string text = config_text({acme("00:?:0005", 0)});
  std::string config = dir_.write_file("fabric", text);
  child_result r = run_child({kProg, "-G", "-n", "-F", config});
  EXPECT_EQ(r.out, "00:?:0005 | 0074:0005 (rev 0000000a)\n");
  // -G writes the access library's trace to standard error: the configuration file's size in
  // bytes, then one read of the full 4096-byte copy at offset 0.
  EXPECT_EQ(r.err, "rio: configuration file " + config + ", " + std::to_string(text.size()) +
                       " bytes\nrio: 00:?:0005: read 4096 bytes at 0x0\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FabricListerTest, WriteErrorIsNotSuccess) {
  std::string config = dir_.write_file("fabric", config_text({acme("00:?:0005", 0)}));
  child_options options;
  // Writes to /dev/full fail with ENOSPC when standard output is flushed at the end, and die
  // reports it with status 1.
  options.stdout_path = "/dev/full";
  child_result r = run_child({kProg, "-n", "-F", config}, options);
  EXPECT_EQ(r.err, "fabric-lister: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
