// The RapidIO access library stand-in: configuration files, scanning,
// reads, filters and name lookups.

#include "rio.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

// rio_c_check_filter is defined in a C file, so the declaration uses extern "C" to stop name
// mangling and let the link find it. It returns 1 only when a fresh filter is -1 in every field
// and "1:2" parses to vendor 1, device 2.
extern "C" int rio_c_check_filter(void);

namespace {

// Messages the library passed to its callbacks; the callbacks return, so
// the library's failure paths after an error are exercised too.
std::vector<std::string> g_errors;
// Both vectors are cleared in SetUp, so each test starts with no recorded messages.
std::vector<std::string> g_warnings;

// vsnprintf writes into a fixed 512-byte buffer, so a longer message keeps its first 511
// characters. The va_list is consumed once; callers do va_start and va_end.
std::string format(const char* f, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, f, args);
  return text;
}

// Unlike the default error routine, this one returns. The library then takes the failure path its
// header describes, such as rio_init returning -1.
void record_error(const char* f, ...) {
  va_list args;
  va_start(args, f);
  g_errors.push_back(format(f, args));
  va_end(args);
}

void record_warning(const char* f, ...) {
  va_list args;
  va_start(args, f);
  g_warnings.push_back(format(f, args));
  va_end(args);
}

// Every test gets a fresh temporary directory. Each record pushed onto accesses_ is freed once in
// TearDown, before that directory is deleted.
class RioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern names the created directory afterwards.
    char pattern[] = "/tmp/kdl-rio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    g_errors.clear();
    g_warnings.clear();
  }
  void TearDown() override {
    for (rio_access* a : accesses_) rio_cleanup(a);
    std::filesystem::remove_all(dir_);
  }

  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // An access record reading `config` text, with recording callbacks.
  rio_access* open(const std::string& config) {
    rio_access* a = rio_alloc();
    accesses_.push_back(a);
    a->error = record_error;
    a->warning = record_warning;
    a->method = RIO_ACCESS_FILE;
    // Names come from the count of files so far (config0, config1, ...), so several records in one
    // test get separate files. The path is kept in paths_ rather than a local, so its text is not
    // freed when open returns.
    paths_.push_back(write("config" + std::to_string(paths_.size()), config));
    a->method_param = paths_.back().c_str();
    return a;
  }

  std::string dir_;
  std::vector<rio_access*> accesses_;
  std::vector<std::string> paths_;
};

// A header line reads NET:TAG:DESTID in hex, with text after " |" ignored. Bytes 00 05 00 74 at
// offset 0 give device_id 0x0005 and vendor_id 0x0074, so the first 16-bit word is the device and
// the second the vendor, most significant byte first. Offsets of one digit and upper-case hex are
// accepted.
TEST_F(RioTest, ScansDevicesInFileOrderWithTheirIdentities) {
  rio_access* a = open(
      "# two devices\n"
      "01:h:0002\n"
      "00: 00 05 00 74\n"
      "\n"
      "00:?:0005 | a listing line stands as a header\n"
      "0: 12 34 ab CD\n");
  ASSERT_EQ(rio_init(a), 0);
  ASSERT_EQ(rio_scan_bus(a), 0);
  rio_dev* d = a->devices;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->net, 1);
  EXPECT_EQ(d->tag, 'h');
  EXPECT_EQ(d->destid, 2);
  EXPECT_EQ(d->device_id, 0x0005);
  EXPECT_EQ(d->vendor_id, 0x0074);
  d = d->next;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->tag, '?');
  EXPECT_EQ(d->destid, 5);
  EXPECT_EQ(d->device_id, 0x1234);
  EXPECT_EQ(d->vendor_id, 0xabcd);
  EXPECT_EQ(d->next, nullptr);
  EXPECT_TRUE(g_errors.empty());
}

// "size 64" limits the space to 64 bytes. 60+4 ends exactly at 64 and passes; 62+4=66 and a length
// of 65 fail, as does offset -1. The 0xee prefill shows byte 0 really was written as zero.
TEST_F(RioTest, ReadsWithinTheDeclaredSpaceOnly) {
  rio_access* a = open("00:?:0001\nsize 64\n3e: 7f 80\n");
  ASSERT_EQ(rio_init(a), 0);
  ASSERT_EQ(rio_scan_bus(a), 0);
  rio_dev* d = a->devices;
  unsigned char buf[128];
  memset(buf, 0xee, sizeof buf);
  ASSERT_EQ(rio_read_block(d, 0, buf, 64), 1);
  EXPECT_EQ(buf[0], 0);  // bytes the file does not give read as zero
  EXPECT_EQ(buf[0x3e], 0x7f);
  EXPECT_EQ(buf[0x3f], 0x80);
  EXPECT_EQ(rio_read_block(d, 0, buf, 65), 0);
  EXPECT_EQ(rio_read_block(d, 62, buf, 4), 0);
  EXPECT_EQ(rio_read_block(d, -1, buf, 2), 0);
  EXPECT_EQ(rio_read_block(d, 60, buf, 4), 1);
}

// The file says device 1, vendor 2, but the cache says 9 and 8. The results show rio_fill_info
// reads the cache and also rewrites device_id and vendor_id. Bytes 8-9 hold the assembly device
// (7), bytes 10-11 the assembly vendor (6).
TEST_F(RioTest, FillsAssemblyIdentityFromTheCache) {
  rio_access* a = open("00:?:0001\n00: 00 01 00 02 00 00 00 00 00 03 00 04\n");
  ASSERT_EQ(rio_init(a), 0);
  ASSERT_EQ(rio_scan_bus(a), 0);
  rio_dev* d = a->devices;
  EXPECT_EQ(d->known_fields & RIO_FILL_IDENT, 0);
  unsigned char cache[16] = {0, 9, 0, 8, 0, 0, 0, 0, 0, 7, 0, 6};
  rio_setup_cache(d, cache, sizeof cache);
  EXPECT_EQ(rio_fill_info(d, RIO_FILL_IDENT), RIO_FILL_IDENT);
  EXPECT_EQ(d->device_id, 9);
  EXPECT_EQ(d->vendor_id, 8);
  EXPECT_EQ(d->asm_device_id, 7);
  EXPECT_EQ(d->asm_vendor_id, 6);
}

// Each case expects exactly one error, "PATH, line N: reason". rio_scan_bus then returns -1
// because rio_init never succeeded. In the ff0 case, 17 bytes from 0xff0 reach 0x1001, beyond the
// space allowed without a size line. 0x1000001 is one past RIO_MAX_CONFIG_SIZE. In the "40: 01"
// case, the later size line is reported because it shrinks the space below data already given.
TEST_F(RioTest, RejectsMalformedConfigurationFiles) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"00: 01\n", "line 1: data before the first device"},
      {"00:?:0001\nzz: 01\n", "line 2: unrecognised line"},
      {"00:?:0001\n00: 1ff\n", "line 2: bad byte value"},
      {"00:?:0001\n00: 0g\n", "line 2: bad byte value"},
      {"00:?:0001\nff0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
       "line 2: data outside the configuration space"},
      {"00:?:0001\nsize 3\n", "line 2: bad size"},
      {"00:?:0001\nsize 0x1000001\n", "line 2: bad size"},
      {"00:?:0001\nsize 16 17\n", "line 2: bad size"},
      {"00:?:0001\n40: 01\nsize 64\n", "line 3: data outside the configuration space"},
      {"00:::0001\n", "line 1: unrecognised line"},
      {"10000:?:0001\n", "line 1: unrecognised line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_errors.clear();
    rio_access* a = open(c.text);
    EXPECT_EQ(rio_init(a), -1);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], std::string(a->method_param) + ", " + c.why);
    EXPECT_EQ(rio_scan_bus(a), -1);
  }
}

// One record is reused through three failing rio_init calls: AUTO with no method_param, FILE with
// no path, and FILE with a path that does not exist. The errors arrive in that order.
TEST_F(RioTest, ReportsMissingAccessMethods) {
  rio_access* a = rio_alloc();
  accesses_.push_back(a);
  a->error = record_error;
  EXPECT_EQ(rio_init(a), -1);
  a->method = RIO_ACCESS_FILE;
  EXPECT_EQ(rio_init(a), -1);
  std::string missing = dir_ + "/missing";
  a->method_param = missing.c_str();
  EXPECT_EQ(rio_init(a), -1);
  ASSERT_EQ(g_errors.size(), 3u);
  EXPECT_EQ(g_errors[0], "Cannot find any working access method.");
  EXPECT_EQ(g_errors[1], "No configuration file given.");
  EXPECT_EQ(g_errors[2],
            "Cannot open configuration file " + missing + ": No such file or directory");
}

// Net and id parse into the same filter. A failed parse leaves every field as it was: "12345:1"
// fails on the vendor and leaves device at -1 as well.
TEST_F(RioTest, ParsesFilters) {
  struct Case {
    const char* net;
    const char* id;
    rio_filter want;
    const char* net_error;
    const char* id_error;
  };
  const Case cases[] = {
      {"", "", {-1, -1, -1}, nullptr, nullptr},
      {"*", "*:*", {-1, -1, -1}, nullptr, nullptr},
      {"ff", "74:5", {0xff, 0x74, 5}, nullptr, nullptr},
      {"FFFF", "abcd", {0xffff, 0xabcd, -1}, nullptr, nullptr},
      {"0", ":0005", {0, -1, 5}, nullptr, nullptr},
      {"10000", "12345:1", {-1, -1, -1}, "Invalid network number", "Invalid vendor ID"},
      {"x", "1:x", {-1, -1, -1}, "Invalid network number", "Invalid device ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " / " + c.id);
    rio_filter f;
    rio_filter_init(nullptr, &f);
    const char* net_error = rio_filter_parse_net(&f, c.net);
    const char* id_error = rio_filter_parse_id(&f, c.id);
    EXPECT_STREQ(net_error, c.net_error);
    EXPECT_STREQ(id_error, c.id_error);
    EXPECT_EQ(f.net, c.want.net);
    EXPECT_EQ(f.vendor, c.want.vendor);
    EXPECT_EQ(f.device, c.want.device);
  }
  EXPECT_EQ(rio_c_check_filter(), 1);
}

// The device is net 1, device 5, vendor 0x74. Each non-matching case differs from it in exactly
// one field.
TEST_F(RioTest, MatchesDevicesAgainstFilters) {
  rio_access* a = open("01:?:0002\n00: 00 05 00 74\n");
  ASSERT_EQ(rio_init(a), 0);
  ASSERT_EQ(rio_scan_bus(a), 0);
  struct Case {
    rio_filter f;
    int match;
  };
  const Case cases[] = {{{-1, -1, -1}, 1},
                        {{1, 0x74, 5}, 1},
                        {{0, -1, -1}, 0},
                        {{-1, 0x75, -1}, 0},
                        {{-1, -1, 6}, 0}};
  for (const Case& c : cases) {
    rio_filter f = c.f;
    EXPECT_EQ(rio_filter_match(&f, a->devices), c.match);
  }
}

// Flags 1, 2 and 3 ask for vendor, device and both. Adding 8 (9, 10, 11) switches to the assembly
// IDs and assembly names. Unknown IDs fall back to "Vendor XXXX" or "Device XXXX". Numeric mode
// gives four hex digits joined by ':'. The extra space after 0074 in the vendor line does not
// appear in the name.
TEST_F(RioTest, LooksUpNamesAndNumbers) {
  std::string ids = write("ids",
                          "# vendors, devices, assemblies\n"
                          "vendor 0074  Acme Fabric Co.\n"
                          "device 0074 0005 Crossbar 8\n"
                          "assembly 0074 0003 Carrier Board\n"
                          "\n");
  rio_access* a = rio_alloc();
  accesses_.push_back(a);
  a->error = record_error;
  a->id_file_name = ids.c_str();
  struct Case {
    int flags;
    unsigned v, d, av, ad;
    const char* names;
    const char* numbers;
  };
  const Case cases[] = {
      {1, 0x74, 5, 0x74, 3, "Acme Fabric Co.", "0074"},
      {2, 0x74, 5, 0x74, 3, "Crossbar 8", "0005"},
      {3, 0x74, 5, 0x74, 3, "Acme Fabric Co. Crossbar 8", "0074:0005"},
      {9, 0x74, 5, 0x74, 3, "Acme Fabric Co.", "0074"},
      {10, 0x74, 5, 0x74, 3, "Carrier Board", "0003"},
      {11, 0x74, 5, 0x74, 3, "Acme Fabric Co. Carrier Board", "0074:0003"},
      {3, 0x75, 6, 0, 0, "Vendor 0075 Device 0006", "0075:0006"},
      {3, 0x74, 6, 0, 0, "Acme Fabric Co. Device 0006", "0074:0006"},
      {11, 0x74, 5, 0x1234, 0xbeef, "Vendor 1234 Assembly beef", "1234:beef"},
  };
  // The same record runs every case twice, with numeric_ids off and then on, so the database is
  // loaded once, by the first named lookup.
  for (int numeric = 0; numeric < 2; ++numeric) {
    a->numeric_ids = numeric;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.flags) + (numeric ? " numeric" : " names"));
      char buf[128];
      EXPECT_EQ(rio_lookup_name(a, buf, sizeof buf, c.flags, c.v, c.d, c.av, c.ad), buf);
      EXPECT_STREQ(buf, numeric ? c.numbers : c.names);
    }
  }
  // A buffer of size 8 holds 7 characters and the NUL, so "0074:0005" becomes "0074:00".
  char small[8];
  rio_lookup_name(a, small, sizeof small, 3, 0x74, 5, 0, 0);
  EXPECT_STREQ(small, "0074:00");
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(RioTest, DatabaseProblems) {
  rio_access* a = rio_alloc();
  accesses_.push_back(a);
  a->error = record_error;
  a->warning = record_warning;
  std::string bad = write("bad", "vendor 0074 Acme\nvendor 74\n");
  a->id_file_name = bad.c_str();
  char buf[128];
  // rio_init was never called, so this first lookup is what reads the malformed database and
  // reports it through error.
  rio_lookup_name(a, buf, sizeof buf, 1, 0x74, 0, 0, 0);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], bad + ", line 2: syntax error");

  rio_access* b = rio_alloc();
  accesses_.push_back(b);
  b->warning = record_warning;
  std::string missing = dir_ + "/none";
  b->id_file_name = missing.c_str();
  EXPECT_STREQ(rio_lookup_name(b, buf, sizeof buf, 3, 0x74, 5, 0, 0), "Vendor 0074 Device 0005");
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_EQ(g_warnings[0], "Cannot open ID database " + missing + ": No such file or directory");

  // The default database is simply absent on a machine without one.
  if (!std::filesystem::exists(RIO_DEFAULT_ID_FILE)) {
    g_warnings.clear();
    rio_access* c = rio_alloc();
    accesses_.push_back(c);
    c->warning = record_warning;
    EXPECT_STREQ(rio_lookup_name(c, buf, sizeof buf, 1, 0x74, 5, 0, 0), "Vendor 0074");
    EXPECT_TRUE(g_warnings.empty());
  }
}

}  // namespace
