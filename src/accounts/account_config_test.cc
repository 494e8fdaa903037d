// The configuration file, password-file loading, the column and list
// routines and the option parser, on fixture files in a temporary directory.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "account_manager.h"
#include "account_test_util.h"

extern "C" int am_c_api_line_type(const char* line);
extern "C" uint32_t am_c_api_conflict(uint32_t flags);

namespace {

using account_test::Accounts;
using account_test::Args;
using account_test::TempDir;
using account_test::write_file;

class AccountConfigTest : public ::testing::Test {
 protected:
  // The configuration file: remarks everywhere, tags with trailing text, CR LF
  // line ends on one value, an unknown tag, two privilege blocks.
  std::string write_config(const std::string& extra = "") {
    // The file is rebuilt on each call at the same path, so the text passed in as extra is
    // appended after everything else and is read last. Its lines check several things: the two
    // remark lines before the temporary directory value are skipped; the user tool value ends in
    // CR LF; the unknown tag's value is stored nowhere; the stray line after 500 changes nothing;
    // and the remark inside the guest block is skipped.
    const std::string path = dir_.path("accounts.conf");
    write_file(path,
               "# streaming accounts\n"
               "<version>\n"
               "1.0\n"
               "<temporary directory>\n"
               "# a remark between a tag and its value\n"
               "#\n" +
                   dir_.root() +
                   "/spool/\n"
                   "<user tool> anything after the tag\n"
                   "tool\r\n"
                   "<password> file of the users\n" +
                   dir_.path("passwd") +
                   "\n"
                   "<group>\n" +
                   dir_.path("group") +
                   "\n"
                   "<unknown tag>\n"
                   "value that is not stored\n"
                   "<group ID of users>\n"
                   "500\n"
                   "some other line\n"
                   "[admin]\n"
                   "100\n"
                   "video,audio\n"
                   "[guest] trailing\n"
                   "# a remark inside a block\n"
                   "200\n"
                   "audio video\n" +
                   extra);
    // Callers copy this path into config_file themselves, because the parser takes the file name
    // from the configuration struct.
    return path;
  }

  // Each test gets its own temporary directory, so fixture files written by one test are never
  // seen by another.
  TempDir dir_;
  Accounts accounts_;
};

TEST_F(AccountConfigTest, ConfigurationFileFillsEveryField) {
  // config_file is a fixed-size array, so the path is copied with snprintf, which cuts rather than
  // overruns a long path.
  snprintf(accounts_.config.config_file, sizeof accounts_.config.config_file, "%s",
           write_config().c_str());
  ASSERT_EQ(AM_ParseConfigFile(&accounts_.config), 0);
  const AM_Config& c = accounts_.config;
  EXPECT_STREQ(c.version, "1.0");
  EXPECT_STREQ(c.temp_dir, (dir_.root() + "/spool/").c_str());
  EXPECT_STREQ(c.user_tool, "tool");
  EXPECT_STREQ(c.password_file, dir_.path("passwd").c_str());
  EXPECT_STREQ(c.group_file, dir_.path("group").c_str());
  // Nothing in the fixture names a plain-password file, so this field stays empty.
  EXPECT_STREQ(c.plain_password_file, "");
  EXPECT_STREQ(c.users_group_id, "500");

  // Privilege blocks form a singly linked list in file order: admin first, then guest.
  ASSERT_NE(c.privileges, nullptr);
  EXPECT_STREQ(c.privileges->name, "admin");
  EXPECT_STREQ(c.privileges->uid_base, "100");
  EXPECT_STREQ(c.privileges->groups, "video,audio");
  ASSERT_NE(c.privileges->next, nullptr);
  EXPECT_STREQ(c.privileges->next->name, "guest");
  EXPECT_STREQ(c.privileges->next->uid_base, "200");
  // The groups line is kept exactly as written, spaces included; nothing here splits it.
  EXPECT_STREQ(c.privileges->next->groups, "audio video");
  EXPECT_EQ(c.privileges->next->next, nullptr);
}

TEST_F(AccountConfigTest, LaterSectionsOverwriteAndOverlongValuesAreRefused) {
  const std::string long_group_id = "123456789";  // 9 characters, the field holds 7
  snprintf(accounts_.config.config_file, sizeof accounts_.config.config_file, "%s",
           write_config("<version>\n2.0\n<group ID of users>\n" + long_group_id + "\n[" +
                        std::string(40, 'p') + "]\n300\nvideo\n" + "<temporary directory>\n" +
                        std::string(200, 'd') + "\n" + "[last]\n400\n")
               .c_str());
  // The whole file is read; the first refusal is reported by its setting.
  ASSERT_EQ(AM_ParseConfigFile(&accounts_.config), -1);
  const AM_Config& c = accounts_.config;
  // Both the group ID and the temporary directory are refused, and the group ID comes earlier in
  // the appended text, so its setting is the one named.
  EXPECT_STREQ(c.error, "the setting <group ID of users> is longer than 7 characters");
  // The appended <version> section replaces the 1.0 read earlier: a later section overwrites an
  // earlier one.
  EXPECT_STREQ(c.version, "2.0");
  // A refused value empties the field instead of leaving the earlier 500 in place.
  EXPECT_STREQ(c.users_group_id, "");
  // A 200-character line is cut by the reader: the cut value is not stored
  // and its tail is not read as a line of its own.
  EXPECT_STREQ(c.temp_dir, "");
  // The over-long privilege name and the block missing its group line at the
  // end of the file add no privilege.
  int count = 0;
  // The count of 2 is admin and guest. The 40-character block and [last], which lacks a groups
  // line, add nothing.
  for (const AM_Privilege* p = c.privileges; p != nullptr; p = p->next) ++count;
  EXPECT_EQ(count, 2);
}

// Values longer than their fields used to be dropped without a word.
TEST_F(AccountConfigTest, EachOverlongSettingIsNamed) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The cases sit on each field's boundary. "/" plus 30 characters makes 31 and is accepted, while
  // "/" plus 31 makes 32 and is refused. The plain-password path passes at 127 and fails at 128. A
  // 32-character privilege name is reported by its first 31 characters followed by "...". A UID
  // base of 10000 has 5 characters and is refused. A 126-character groups line is accepted.
  const Case cases[] = {
      {"<temporary directory>\n/" + std::string(30, 't') + "\n", ""},
      {"<temporary directory>\n/" + std::string(31, 't') + "\n",
       "the setting <temporary directory> is longer than 31 characters"},
      {"<plain password>\n/" + std::string(126, 'p') + "\n", ""},
      {"<plain password>\n/" + std::string(127, 'p') + "\n",
       "the setting <plain password> is longer than 127 characters"},
      {"<password>\n/" + std::string(200, 'p') + "\n",
       "the setting <password> is longer than 127 characters"},
      {"<version>\n" + std::string(32, 'v') + "\n",
       "the setting <version> is longer than 31 characters"},
      {"[" + std::string(32, 'n') + "]\n100\nvideo\n",
       "the privilege name [" + std::string(31, 'n') + "...] is longer than 31 characters"},
      {"[big]\n10000\nvideo\n", "the UID base of privilege [big] is longer than 4 characters"},
      {"[wide]\n100\n" + std::string(126, 'g') + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 24));
    // A fresh Accounts for each case keeps one case's values and error text out of the next.
    Accounts accounts;
    snprintf(accounts.config.config_file, sizeof accounts.config.config_file, "%s",
             write_config(c.text).c_str());
    EXPECT_EQ(AM_ParseConfigFile(&accounts.config), c.error.empty() ? 0 : -1);
    // On success the error text must be the empty string, not leftover text.
    EXPECT_EQ(accounts.config.error, c.error);
  }
}

TEST_F(AccountConfigTest, TagAtTheEndWithoutValueStoresEmpty) {
  snprintf(accounts_.config.config_file, sizeof accounts_.config.config_file, "%s",
           write_config("<version>\n# only a remark follows\n").c_str());
  // The value slot after the final <version> holds only a remark before the end of the file, yet
  // parsing still returns 0.
  ASSERT_EQ(AM_ParseConfigFile(&accounts_.config), 0);
  // The empty value overwrites the 1.0 that the fixture set earlier.
  EXPECT_STREQ(accounts_.config.version, "");
}

TEST_F(AccountConfigTest, MissingConfigurationFile) {
  snprintf(accounts_.config.config_file, sizeof accounts_.config.config_file, "%s",
           dir_.path("absent.conf").c_str());
  EXPECT_EQ(AM_ParseConfigFile(&accounts_.config), -1);
  // A null configuration is refused with -1 instead of being dereferenced.
  EXPECT_EQ(AM_ParseConfigFile(nullptr), -1);
  // A failed open adds no privilege list.
  EXPECT_EQ(accounts_.config.privileges, nullptr);
}

TEST(AccountConfigLines, LineTypes) {
  struct Case {
    const char* line;
    int type;
  };
  // A remark needs '#' in the very first column: a leading space turns the line into a plain value
  // (0), and so does an empty line.
  const Case cases[] = {{"# remark", AM_LINE_REMARK},   {"<password>", AM_LINE_SECTION},
                        {"[admin]", AM_LINE_PRIVILEGE}, {"value", 0},
                        {" # not a remark", 0},         {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CheckConfigType(c.line), c.type);
    // The C-linkage entry point must classify every line the same way as CheckConfigType.
    EXPECT_EQ(am_c_api_line_type(c.line), c.type);
  }
}

TEST(AccountConfigLines, CopyPrivilegeCleanLineAndRemoveCrlf) {
  struct Case {
    std::string line;
    int result;
    std::string copied;
  };
  // CopyPrivilege copies the text between the brackets. It returns 1 when it finds the closing ']'
  // and 0 when it doesn't; in that case the rest of the line is copied, newline included. 129
  // characters give 128 copied and 0 returned. 128 characters fit and give 1.
  const Case cases[] = {{"[admin]\n", 1, "admin"},
                        {"[]", 1, ""},
                        {"[open\n", 0, "open\n"},
                        {"[" + std::string(129, 'x') + "]", 0, std::string(128, 'x')},
                        {"[" + std::string(128, 'x') + "]", 1, std::string(128, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The destination has exactly the library's privilege-line size, so the overlong case also
    // checks that the copy stays inside it.
    char destination[AM_PRIVILEGE_LINE_SIZE];
    EXPECT_EQ(CopyPrivilege(destination, c.line.c_str()), c.result);
    EXPECT_EQ(destination, c.copied);
  }

  char line[] = "value\r\nrest\n";
  // CleanLine ends the string at the first CR or LF, so the text after it is dropped.
  CleanLine(line);
  EXPECT_STREQ(line, "value");
  char other[] = "a\nb";
  RemoveCRLF(other);
  EXPECT_STREQ(other, "a");
  // RemoveCRLF writes a terminator only at the first line end, so the "b" after it is still in the
  // buffer.
  EXPECT_STREQ(other + 2, "b");  // only the line end itself became a terminator
}

TEST(AccountConfigLines, ExtractColumn) {
  struct Case {
    const char* line;
    int column;
    int result;
    const char* destination;  // "unchanged" when left as it was
  };
  // Columns are split on ':' and counted from 0. A non-empty column is copied and gives 0. An
  // empty column between two colons writes "" and gives 1. The empty column after the last colon,
  // a column past the end, or any column of a line with no colon gives 1 and leaves the
  // destination unchanged. The trailing newline in the last case does not reach column 4.
  const Case cases[] = {
      {"x::z:", 0, 0, "x"},
      {"x::z:", 1, 1, ""},
      {"x::z:", 2, 0, "z"},
      {"x::z:", 3, 1, "unchanged"},
      {"x::z:", 5, 1, "unchanged"},
      {"alice", 0, 1, "unchanged"},
      {":b:", 0, 1, ""},
      {"bob:K:102:500:D:/tmp:/bin/bash\n", 4, 0, "D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " column " + std::to_string(c.column));
    // The destination is pre-filled so the test can tell "wrote an empty string" apart from "wrote
    // nothing".
    char destination[64] = "unchanged";
    EXPECT_EQ(ExtractColumn(c.line, destination, c.column), c.result);
    EXPECT_STREQ(destination, c.destination);
  }
}

TEST_F(AccountConfigTest, LookupFromConfTakesTheFirstPrivilegeOfTheHundred) {
  snprintf(accounts_.config.config_file, sizeof accounts_.config.config_file, "%s",
           write_config("[second]\n150\nsecond-groups\n").c_str());
  ASSERT_EQ(AM_ParseConfigFile(&accounts_.config), 0);
  struct Case {
    const char* uid;
    int mode;
    const char* found;
  };
  // Matching goes by hundreds. 199 lies in the hundred of both admin (100) and second (150); admin
  // comes first in the list, so admin is found. The groups mode returns the groups line instead of
  // the name. 305 and 99 match no base: the call still returns 0 and leaves the destination as it
  // was.
  const Case cases[] = {{"105", AM_LOOKUP_NAME, "admin"},
                        {"199", AM_LOOKUP_NAME, "admin"},
                        {"105", AM_LOOKUP_GROUPS, "video,audio"},
                        {"202", AM_LOOKUP_NAME, "guest"},
                        {"250", AM_LOOKUP_GROUPS, "audio video"},
                        {"305", AM_LOOKUP_NAME, "none"},
                        {"99", AM_LOOKUP_NAME, "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    char destination[AM_QUERY_ITEM_SIZE] = "none";
    EXPECT_EQ(LookupFromConf(c.uid, accounts_.config.privileges, destination, c.mode), 0);
    EXPECT_STREQ(destination, c.found);
  }
}

class PasswordFileTest : public AccountConfigTest {
 protected:
  // Only the password-file path is set; these tests never parse a configuration file.
  void SetUp() override {
    snprintf(accounts_.config.password_file, sizeof accounts_.config.password_file, "%s",
             dir_.path("passwd").c_str());
  }
  void write_passwd(const std::string& text) { write_file(dir_.path("passwd"), text); }
};

TEST_F(PasswordFileTest, LinesWithoutColumnZeroMakeNoEntry) {
  write_passwd(
      "amy:K:100:500:da:/tmp:/bin/bash\n"
      "\n"
      "no colon here\n"
      ":empty:101:500:dx:/tmp:/bin/bash\n"
      "bob:K:102:500:db:/tmp:/bin/bash\n"
      "short:K\n"
      "carl:K:203:500:dc:/tmp:/bin/bash");
  ASSERT_EQ(AM_ParsePasswordFile(&accounts_.config), 0);
  // The empty line, the line without a colon and the line with an empty column 0 add no entry.
  // "short:K" still gets one.
  EXPECT_EQ(accounts_.entry_names(), (std::vector<std::string>{"amy", "bob", "short", "carl"}));
  // Entries form a singly linked list in file order, so the second record is bob.
  const AM_PE* bob = accounts_.config.entries->next;
  EXPECT_STREQ(bob->uid, "102");
  // The digest comes from column 4, not from the password in column 1.
  EXPECT_STREQ(bob->digest, "db");
  const AM_PE* short_line = bob->next;
  // Columns missing from a short line are stored empty rather than keeping old text.
  EXPECT_STREQ(short_line->uid, "");
  EXPECT_STREQ(short_line->digest, "");
  EXPECT_STREQ(short_line->next->uid, "203");  // last line without a line end
}

TEST_F(PasswordFileTest, ReloadReusesRecordsAndReleasesTheRest) {
  std::string seven, five;
  // Seven lines give u0 to u6 with UIDs 100 to 106, each with digest "d".
  for (int i = 0; i < 7; ++i)
    seven += "u" + std::to_string(i) + ":K:" + std::to_string(100 + i) + ":500:d:/tmp:/bin/bash\n";
  // These five lines have empty password and digest columns, so any "d" still present after the
  // reload would have to come from the first load.
  for (int i = 0; i < 5; ++i)
    five += "v" + std::to_string(i) + "::" + std::to_string(200 + i) + ":500::/tmp:/bin/bash\n";
  write_passwd(seven);
  ASSERT_EQ(AM_ParsePasswordFile(&accounts_.config), 0);
  std::vector<const AM_PE*> records;
  // The record addresses are saved so the reload can be checked for reuse of the same allocations.
  for (const AM_PE* e = accounts_.config.entries; e != nullptr; e = e->next) records.push_back(e);
  ASSERT_EQ(records.size(), 7u);

  write_passwd(five);
  ASSERT_EQ(AM_ParsePasswordFile(&accounts_.config), 0);
  EXPECT_EQ(accounts_.entry_names(), (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4"}));
  int i = 0;
  for (const AM_PE* e = accounts_.config.entries; e != nullptr; e = e->next, ++i) {
    // The first five records are reused at the same addresses and in the same order.
    EXPECT_EQ(e, records[i]) << "record " << i << " was not reused";
    EXPECT_STREQ(e->digest, "");  // nothing left of the earlier load
  }
  // The two records left over were released (the leak checker of the
  // sanitizer build would say otherwise).
}

TEST_F(PasswordFileTest, TailOfAnOverlongLineIsNoEntry) {
  // The 1500-character line is longer than one read. Its tail, which looks like a complete entry,
  // must not be taken as a line of its own.
  write_passwd("amy:K:100:500:da:/tmp:/bin/bash\n" + std::string(1500, 'x') +
               ":tail:199:500:dt:/tmp:/bin/bash\n"
               "bob:K:102:500:db:/tmp:/bin/bash\n" +
               std::string(70, 'n') + ":K:103:500:dn:/tmp:/bin/bash\n");
  ASSERT_EQ(AM_ParsePasswordFile(&accounts_.config), 0);
  // The line with a 70-character name also adds no entry.
  EXPECT_EQ(accounts_.entry_names(), (std::vector<std::string>{"amy", "bob"}));
}

TEST_F(PasswordFileTest, MissingFileLeavesTheListAlone) {
  snprintf(accounts_.config.password_file, sizeof accounts_.config.password_file, "%s",
           dir_.path("absent").c_str());
  EXPECT_EQ(AM_ParsePasswordFile(&accounts_.config), -1);
  EXPECT_EQ(AM_ParsePasswordFile(nullptr), -1);
  // A failed load leaves the list as it was, here null.
  EXPECT_EQ(accounts_.config.entries, nullptr);
}

TEST_F(PasswordFileTest, LookupsAndListEdits) {
  write_passwd(
      "amy:K:100:500:da:/tmp:/bin/bash\n"
      "bob:K:102:500:db:/tmp:/bin/bash\n");
  ASSERT_EQ(AM_ParsePasswordFile(&accounts_.config), 0);
  AM_PE* first = accounts_.config.entries;
  EXPECT_EQ(HasTheUser("bob", first), 1);
  // A user is found by the whole name only: the prefix "bo" does not match.
  EXPECT_EQ(HasTheUser("bo", first), 0);
  EXPECT_EQ(HasTheUser(nullptr, first), -1);
  // With amy at UID 100 and bob at UID 102, ID 2 is reported present and ID 1 absent; a negative
  // ID gives -1.
  EXPECT_EQ(HasTheID(2, first), 1);
  EXPECT_EQ(HasTheID(1, first), 0);
  EXPECT_EQ(HasTheID(-1, first), -1);
  // bob's index is 2. An unknown name gives -1.
  EXPECT_EQ(GetIndexFromName("bob", first), 2);
  EXPECT_EQ(GetIndexFromName("zed", first), -1);
  EXPECT_EQ(AM_ReleasePE(nullptr), -1);

  AM_Param& p = accounts_.param;
  strcpy(p.name, "carl");
  strcpy(p.uid, "203");
  strcpy(p.digest, "dc");
  // The new record goes at the end of the list. Adding the same name again, or adding to a null
  // list, gives -1.
  EXPECT_EQ(UserListAdd(&p, first), 0);
  EXPECT_EQ(UserListAdd(&p, first), -1);  // exists now
  EXPECT_EQ(UserListAdd(&p, nullptr), -1);
  EXPECT_EQ(accounts_.entry_names(), (std::vector<std::string>{"amy", "bob", "carl"}));

  strcpy(p.uid, "205");
  // The third argument picks what is updated: 0 the UID, 1 the digest, 2 the name from new_name. A
  // successful update returns 1.
  EXPECT_EQ(UserListUpdate(&p, first, 0), 1);
  strcpy(p.digest, "new");
  EXPECT_EQ(UserListUpdate(&p, first, 1), 1);
  strcpy(p.new_name, "carla");
  EXPECT_EQ(UserListUpdate(&p, first, 2), 1);
  // After the rename, p.name still says carl, which no longer exists.
  EXPECT_EQ(UserListUpdate(&p, first, 2), -1);  // no carl any more
  strcpy(p.name, "carla");
  memset(p.new_name, 'x', sizeof p.new_name - 1);  // 66 characters: too long for a name
  p.new_name[sizeof p.new_name - 1] = '\0';
  // The rename is refused as a whole, and the record keeps the name carla.
  EXPECT_EQ(UserListUpdate(&p, first, 2), -1);
  const AM_PE* carla = first->next->next;
  EXPECT_STREQ(carla->name, "carla");
  EXPECT_STREQ(carla->uid, "205");
  EXPECT_STREQ(carla->digest, "new");

  // The head of the list is passed by address, so deleting the first record (amy) can move the
  // head to bob.
  EXPECT_EQ(UserListDel(&p, &accounts_.config.entries), 0);
  EXPECT_EQ(UserListDel(&p, &accounts_.config.entries), -1);
  strcpy(p.name, "amy");
  EXPECT_EQ(UserListDel(&p, &accounts_.config.entries), 0);
  EXPECT_EQ(accounts_.entry_names(), (std::vector<std::string>{"bob"}));
}

TEST_F(PasswordFileTest, GetInformAndGetPassword) {
  // The file holds a duplicate amy, a user with an empty password, and a password 140 characters
  // long.
  write_passwd(
      "amy:first:100:500:da:/tmp:/bin/bash\n"
      "bob:K:202:500:db:/tmp:/bin/bash\n"
      "amy:second:100:500:da:/tmp:/bin/bash\n"
      "eve::103:500::/tmp:/bin/bash\n"
      "long:" +
      std::string(140, 'c') + ":104:500::/tmp:/bin/bash\n");
  snprintf(accounts_.config.config_file, sizeof accounts_.config.config_file, "%s",
           write_config().c_str());
  ASSERT_EQ(AM_ParseConfigFile(&accounts_.config), 0);
  ASSERT_EQ(AM_ParsePasswordFile(&accounts_.config), 0);
  char text[AM_QUERY_ITEM_SIZE] = "";
  EXPECT_EQ(
      GetInform("bob", accounts_.config.entries, accounts_.config.privileges, text, AM_LOOKUP_NAME),
      0);
  EXPECT_STREQ(text, "guest");
  EXPECT_EQ(
      GetInform("zed", accounts_.config.entries, accounts_.config.privileges, text, AM_LOOKUP_NAME),
      -1);

  unique_file file(fopen(dir_.path("passwd").c_str(), "r"));
  ASSERT_NE(file, nullptr);
  struct Case {
    const char* name;
    int result;
    const char* value;
  };
  // GetPassword returns column 1 and reads the whole file, so a later line for the same name
  // replaces an earlier one. An empty or overlong password gives 1 with an empty result. An
  // unknown name gives 0 and leaves the text untouched.
  const Case cases[] = {{"amy", 0, "second"},  // the later line wins
                        {"bob", 0, "K"},
                        {"eve", 1, ""},
                        {"long", 1, ""},  // longer than the 131 characters an item holds
                        {"zed", 0, "unchanged"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    strcpy(text, "unchanged");
    fseek(file.get(), 0, SEEK_END);  // GetPassword rewinds by itself
    EXPECT_EQ(GetPassword(c.name, file.get(), text), c.result);
    EXPECT_STREQ(text, c.value);
  }
  file.reset();
  // A null file gives -1.
  EXPECT_EQ(GetPassword("amy", nullptr, text), -1);
}

// This fixture exists only to reuse write_config; it adds nothing of its own.
class ParamParseTest : public AccountConfigTest {};

TEST_F(ParamParseTest, FlagsOfEachOptionCombination) {
  const std::string config = write_config();
  struct Case {
    std::vector<std::string> args;
    uint32_t flags;
  };
  // Each case shows the flags after the conflict check. Conflicting actions such as -a with -d
  // come out as 0. Refused values also give 0: a non-numeric or overflowing -i, a 65-character
  // name, or a 32-character -b. -s keeps only what follows it, and levels other than 0, 2 and 3
  // are ignored. An unknown -q word leaves just the query flag. Adding -b turns a query into a
  // check.
  const Case cases[] = {
      {{"-a"}, 0x1},
      {{"-a", "-s", "2"}, 0x40000},  // -s replaces what came before
      {{"-s", "2", "-a"}, 0x40001},
      {{"-s", "0"}, 0x10000},
      {{"-s", "3"}, 0x80000},
      {{"-s", "4", "-a"}, 0x1},  // other levels change nothing
      {{"-s", "x", "-a"}, 0x1},
      {{"-a", "-d"}, 0},
      {{"-a", "-e", "passwd"}, 0},
      {{"-a", "-e", "privilege"}, 0},
      {{"-d", "-e", "privilege"}, 0},
      {{"-a", "-e", "username"}, 0x11},
      {{"-e", "password"}, 0},  // not exactly "passwd"
      {{"-e", "passwd"}, 0x4},
      {{"-q", "passwd", "-b", "secret"}, 0x1100},
      {{"-q", "group"}, 0x600},
      {{"-q", "privilege"}, 0xa00},
      {{"-q", "plainpass"}, 0x2200},
      {{"-q", "username"}, 0x4200},
      {{"-q", "index"}, 0x8200},
      {{"-q", "bogus"}, 0x200},
      {{"-d", "-q", "group", "-b", "x"}, 0},
      {{"-a", "-q", "privilege"}, 0},
      {{"-a", "-q", "index"}, 0x8201},
      {{"-e", "username", "-q", "group", "-b", "x"}, 0x510},
      {{"-u", "-E"}, 0x3000000},
      {{"-x"}, 0},  // a value option as the last argument is ignored
      {{"-a", "plain", "-", "-z"}, 0x1},
      {{"-i", "abc", "-a"}, 0},  // refused: not a number
      {{"-i", "2x", "-a"}, 0},
      {{"-i", "99999999999", "-a"}, 0},
      {{"-n", std::string(65, 'n'), "-a"}, 0},  // refused: the name field holds 64
      {{"-n", std::string(64, 'n'), "-a"}, 0x1},
      {{"-b", std::string(32, 'b'), "-q", "group"}, 0},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    // A fresh Accounts for each case keeps one case's fields from carrying into the next.
    Accounts accounts;
    std::vector<std::string> args = {"-c", config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Args builds argc and argv from the strings; -c and the fixture file always come first.
    const Args argv(args);
    EXPECT_EQ(AM_ParamParse(argv.argc(), argv.argv(), &accounts.param, &accounts.config), c.flags);
  }
}

TEST_F(ParamParseTest, ValuesLandInTheirFieldsAndOverrideTheConfiguration) {
  // -p and -x both fill the password field, so -x, which comes later, wins. -f, -g and -t come
  // after -c, and they replace the values the configuration file set.
  const Args argv({"-n", "alice",         "-c", write_config(), "-p", "first",
                   "-x", "second",        "-r", "admin",        "-i", "7",
                   "-f", "/other/passwd", "-g", "/other/group", "-t", "mytool",
                   "-b", "value",         "-q", "privilege"});
  AM_Param& p = accounts_.param;
  // A stale name must be overwritten by -n.
  strcpy(p.name, "stale");
  EXPECT_EQ(AM_ParamParse(argv.argc(), argv.argv(), &p, &accounts_.config),
            AM_ACT_CHECK | AM_Q_PRIVILEGE);
  EXPECT_STREQ(p.name, "alice");
  EXPECT_STREQ(p.password, "second");
  EXPECT_STREQ(p.privilege, "admin");
  EXPECT_EQ(p.index, 7);
  EXPECT_STREQ(p.check_value, "value");
  EXPECT_STREQ(accounts_.config.password_file, "/other/passwd");
  EXPECT_STREQ(accounts_.config.group_file, "/other/group");
  EXPECT_STREQ(accounts_.config.user_tool, "mytool");
  // Settings that no option names keep the value read from the file.
  EXPECT_STREQ(accounts_.config.users_group_id, "500");  // from the file
}

TEST_F(ParamParseTest, NameAndIndexAreResetAndAMissingConfigurationGivesZero) {
  AM_Param& p = accounts_.param;
  strcpy(p.name, "stale");
  p.index = 5;
  const Args argv({"-c", dir_.path("absent.conf"), "-a", "-n", "alice"});
  // A configuration file that cannot be read makes the parse return no flags at all.
  EXPECT_EQ(AM_ParamParse(argv.argc(), argv.argv(), &p, &accounts_.config), 0u);
  // The name is cleared and the index set to -1 before parsing, so stale values never survive a
  // failed run.
  EXPECT_STREQ(p.name, "");
  EXPECT_EQ(p.index, -1);
  // The path from -c is still recorded even though the file is absent.
  EXPECT_STREQ(accounts_.config.config_file, dir_.path("absent.conf").c_str());
}

TEST(CheckErrorActions, ConflictsClearEverything) {
  struct Case {
    uint32_t flags;
    uint32_t result;
  };
  // Pairs such as add with delete, or an edit with a check, are cleared to 0. Add with a username
  // edit, a username edit with a group check, a password edit with a privilege edit, and add with
  // an index query are kept unchanged.
  const Case cases[] = {
      {AM_ACT_ADD | AM_ACT_DELETE, 0},
      {AM_ACT_ADD | AM_ACT_EDIT_PASSWD, 0},
      {AM_ACT_DELETE | AM_ACT_EDIT_PRIVILEGE, 0},
      {AM_ACT_EDIT_PASSWD | AM_ACT_CHECK, 0},
      {AM_ACT_DELETE | AM_Q_PLAINPASS, 0},
      {AM_ACT_ADD | AM_ACT_EDIT_USERNAME, AM_ACT_ADD | AM_ACT_EDIT_USERNAME},
      {AM_ACT_EDIT_USERNAME | AM_ACT_CHECK | AM_Q_GROUP,
       AM_ACT_EDIT_USERNAME | AM_ACT_CHECK | AM_Q_GROUP},
      {AM_ACT_EDIT_PASSWD | AM_ACT_EDIT_PRIVILEGE, AM_ACT_EDIT_PASSWD | AM_ACT_EDIT_PRIVILEGE},
      {AM_ACT_ADD | AM_ACT_QUERY | AM_Q_INDEX, AM_ACT_ADD | AM_ACT_QUERY | AM_Q_INDEX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    uint32_t flags = c.flags;
    CheckErrorActions(&flags);
    EXPECT_EQ(flags, c.result);
    // The C-linkage entry point must return the same flags that CheckErrorActions leaves in place.
    EXPECT_EQ(am_c_api_conflict(c.flags), c.result);
  }
}

TEST(AccountManager, RcsId) {
  // The exported identification string must match byte for byte.
  EXPECT_STREQ(accountmgr_rcsid, "$Id: 1.0.0.2 account Aug 26 2008 10:00:00 $");
}

}  // namespace
