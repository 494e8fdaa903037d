// Adding, deleting and editing users on fixture files in a temporary
// directory, read back line by line; the line and member-list routines; the
// temporary copies; salts and crypt texts checked with `openssl passwd`.

#include <crypt.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "account_manager.h"
#include "account_test_util.h"

namespace {

using account_test::Accounts;
using account_test::list_dir;
using account_test::read_file;
using account_test::read_lines;
using account_test::run_program;
using account_test::TempDir;
using account_test::write_file;
using Lines = std::vector<std::string>;

// Splits on `separator` and keeps empty fields. getline yields nothing for a trailing empty field,
// so one is appended: "bob::202:" gives "bob", "", "202" and "". An empty line gives no fields.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.push_back("");
  return fields;
}

// The digest-authentication value computed independently, with OpenSSL.
std::string expected_digest(const std::string& user, const std::string& password) {
  // MD5 of "user:streaming_server:password"; for bob and n3w the text is
  // "bob:streaming_server:n3w".
  const std::string text = user + ":streaming_server:" + password;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  char hex[3];
  std::string s;
  // n is the digest length, 16 for MD5, so the result is 32 lowercase hex characters. hex holds
  // two digits and the terminating NUL.
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(hex, sizeof hex, "%02x", out[i]);
    s += hex;
  }
  return s;
}

// What `openssl passwd -1` makes of `password` with the salt of `crypted`.
std::string openssl_crypt(const std::string& password, const std::string& crypted) {
  // A crypt text of the form "$1$ab$..." has its two salt characters at offsets 3 and 4.
  const std::string salt = crypted.substr(3, 2);
  // Runs openssl with the same salt. Equal output shows the stored text is a plain MD5 crypt of
  // the password with that salt.
  auto run = run_program({"/usr/bin/openssl", "passwd", "-1", "-salt", salt, password});
  EXPECT_EQ(run.status, 0) << run.err;
  // Drops openssl's trailing line end so the result compares equal to the bare crypt text.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// amy holds UID 100 (admin base 100, sub-ID 0), dan holds 201 and bob 202 (guest base 200, sub-IDs
// 1 and 2). The blank third line is kept by some edits and dropped by a delete. Field 4 holds
// short digest markers.
const char kPasswd[] =
    "amy:AK:100:500:da:/tmp:/bin/bash\n"
    "dan:DK:201:500:dd:/tmp:/bin/bash\n"
    "\n"
    "bob:BK:202:500:db:/tmp:/bin/bash\n";
// carl is listed though he has no password line. staff separates members with ", " so tidying can
// be seen. solo lists bob alone, and users has an empty member list.
const char kGroup[] =
    "video:x:44:amy,bob,carl\n"
    "audio:x:45:bob,amy\n"
    "staff:x:50:amy, bob\n"
    "solo:x:51:bob\n"
    "users:x:100:\n";
// One "name:password:GECOS" line per user, in the order of the password file.
const char kPlain[] =
    "amy:apass:GECOS\n"
    "dan:dpass:GECOS\n"
    "bob:bpass:GECOS\n";

// Each test gets its own temporary directory holding the spool, the three account files and the
// config that load writes.
class AccountEditTest : public ::testing::Test {
 protected:
  // Also called inside the table-driven tests to restore the three files between cases. mkdir then
  // fails on the existing spool, and that result is ignored.
  void SetUp() override {
    mkdir(dir_.path("spool").c_str(), 0700);
    write_files(kPasswd, kGroup, kPlain);
  }

  void write_files(const std::string& passwd, const std::string& group, const std::string& plain) {
    write_file(dir_.path("passwd"), passwd);
    write_file(dir_.path("group"), group);
    write_file(dir_.path("plain"), plain);
  }

  // Loads the configuration and the password file into `accounts`.
  void load(Accounts* accounts, bool with_plain = true) {
    // Names the spool for temporary copies (with a trailing slash), the three account files and
    // the group ID 500 that fills field 3. It also names two privileges: admin with UID base 100
    // and groups video and audio, and guest with base 200 and group audio.
    const std::string config = dir_.path("accounts.conf");
    write_file(config, "<temporary directory>\n" + dir_.path("spool/") + "\n<password>\n" +
                           dir_.path("passwd") + "\n<group>\n" + dir_.path("group") + "\n" +
                           (with_plain ? "<plain password>\n" + dir_.path("plain") + "\n" : "") +
                           "<group ID of users>\n500\n"
                           "[admin]\n100\nvideo,audio\n"
                           "[guest]\n200\naudio\n");
    ASSERT_TRUE(accounts->load(config));
  }

  // Sets the parameter record as the options would.
  static void set(AM_Param* p, const std::string& name, const std::string& privilege = "",
                  const std::string& password = "", int index = -1) {
    // snprintf cuts values longer than the fixed-size fields and terminates them. An empty
    // privilege or password stays empty, and index -1 means no sub-ID was given.
    snprintf(p->name, sizeof p->name, "%s", name.c_str());
    snprintf(p->privilege, sizeof p->privilege, "%s", privilege.c_str());
    snprintf(p->password, sizeof p->password, "%s", password.c_str());
    p->index = index;
  }

  Lines passwd() const { return read_lines(dir_.path("passwd")); }
  Lines group() const { return read_lines(dir_.path("group")); }
  Lines plain() const { return read_lines(dir_.path("plain")); }
  // An empty spool afterwards shows that no temporary copy was left behind.
  bool spool_is_empty() const { return list_dir(dir_.path("spool")).empty(); }

  TempDir dir_;
};

// Sub-IDs are shared across privileges. amy 100, dan 201 and carl 103 take 0, 1 and 3, so the
// smallest free sub-ID for admin is 2 and alice gets 100 + 2 = 102.
TEST_F(AccountEditTest, AddTakesTheSmallestFreeSubIdAndWritesAllThreeFiles) {
  write_files(
      "amy:AK:100:500:da:/tmp:/bin/bash\n"
      "dan:DK:201:500:dd:/tmp:/bin/bash\n"
      "carl:CK:103:500:dc:/tmp:/bin/bash\n",
      kGroup, kPlain);
  Accounts a;
  load(&a);
  set(&a.param, "alice", "admin", "secret");
  // Returns 0 on success. On failure it returns -1 and leaves a message in config.error, as the
  // refused cases below check.
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_ADD), 0);

  const Lines lines = passwd();
  ASSERT_EQ(lines.size(), 4u);
  const auto fields = split(lines[3], ':');
  ASSERT_EQ(fields.size(), 7u) << lines[3];
  EXPECT_EQ(fields[0], "alice");
  // An MD5 crypt text is "$1$", two salt characters, "$" and 22 characters from the same alphabet,
  // none of them a colon.
  EXPECT_TRUE(
      std::regex_match(fields[1], std::regex(R"(\$1\$[./0-9A-Za-z]{2}\$[./0-9A-Za-z]{22})")))
      << fields[1];
  EXPECT_EQ(fields[1], openssl_crypt("secret", fields[1]));
  EXPECT_EQ(fields[2], "102");
  EXPECT_EQ(fields[3], "500");
  EXPECT_EQ(fields[4], expected_digest("alice", "secret"));
  EXPECT_EQ(lines[3], "alice:" + fields[1] + ":102:500:" + fields[4] + ":/tmp:/bin/bash");

  EXPECT_EQ(plain().back(), "alice:secret:GECOS");
  // alice joins the admin groups video and audio at the end of their member lists. staff keeps its
  // ", " because an add leaves lines it does not change untidied.
  EXPECT_EQ(group(), (Lines{"video:x:44:amy,bob,carl,alice", "audio:x:45:bob,amy,alice",
                            "staff:x:50:amy, bob", "solo:x:51:bob", "users:x:100:"}));
  // The in-memory entry list grows too, in file order. entries is a linked list, so the fourth
  // entry is three next hops away.
  EXPECT_EQ(a.entry_names(), (Lines{"amy", "dan", "carl", "alice"}));
  EXPECT_STREQ(a.config.entries->next->next->next->uid, "102");
  EXPECT_EQ(a.config.entries->next->next->next->digest, fields[4]);
  // The index field stays -1; the chosen sub-ID shows only in the UID.
  EXPECT_EQ(a.param.index, -1);
  EXPECT_TRUE(spool_is_empty());
}

// With no entries the free sub-ID is 0, so the guest base 200 is the UID as it stands.
TEST_F(AccountEditTest, AddToAnEmptyPasswordFileStartsTheList) {
  write_files("", "users:x:100:\nvideo:x:44:\n", "");
  Accounts a;
  load(&a);
  set(&a.param, "alice", "guest", "pw");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_ADD), 0);
  ASSERT_EQ(passwd().size(), 1u);
  // Only the start of the line is compared, since the random salt makes the crypt text differ from
  // run to run.
  EXPECT_EQ(passwd()[0].substr(0, 9), "alice:$1$");
  EXPECT_NE(passwd()[0].find(":200:500:"), std::string::npos);
  EXPECT_EQ(a.entry_names(), (Lines{"alice"}));
  EXPECT_EQ(group(), (Lines{"users:x:100:", "video:x:44:"}));  // guest has only audio
}

// The shared start of every name-refusal message. The refused name follows it verbatim, even a
// line end.
const std::string kRefusedName =
    "refused name (empty, or holding \":\", \",\", a space or a control character): ";

TEST_F(AccountEditTest, RefusedAddsWriteNothing) {
  struct Case {
    const char* why;
    std::string name;
    std::string privilege;
    std::string password;
    int index;
    std::string error;
  };
  // Each case must return -1 with its message, keep all three files byte for byte and leave the
  // spool empty. The cases are a taken name or sub-ID, a privilege with no UID base, a name
  // holding a separator or control character, and a plain password that would break the
  // colon-separated plain file.
  const Case cases[] = {
      {"name exists", "bob", "admin", "pw", -1, "user exists: bob"},
      {"sub-ID taken", "zed", "admin", "pw", 2, "user exists: zed"},
      {"unknown privilege", "zed", "root", "pw", -1, "no free UID in privilege: root"},
      {"no privilege", "zed", "", "pw", -1, "no free UID in privilege: "},
      {"colon in the name", "ev:il", "admin", "pw", -1, kRefusedName + "ev:il"},
      {"comma in the name", "amy,zed", "admin", "pw", -1, kRefusedName + "amy,zed"},
      {"space in the name", "a zed", "admin", "pw", -1, kRefusedName + "a zed"},
      {"line end in the name", "zed\nroot", "admin", "pw", -1, kRefusedName + "zed\nroot"},
      {"empty name", "", "admin", "pw", -1, kRefusedName},
      {"colon in a plain password", "zed", "admin", "p:w", -1,
       "refused password of zed: it holds \":\" or a line end"},
      {"line end in a plain password", "zed", "admin", "p\nw", -1,
       "refused password of zed: it holds \":\" or a line end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Restores the fixture files, so a case that wrongly changed them cannot alter the input of
    // the next.
    SetUp();
    Accounts a;
    load(&a);
    set(&a.param, c.name, c.privilege, c.password, c.index);
    // During an add, an unknown or empty privilege is reported as having no free UID; a privilege
    // change names it unknown instead.
    EXPECT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_ADD), -1);
    EXPECT_EQ(a.config.error, c.error);
    EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
    EXPECT_EQ(read_file(dir_.path("group")), kGroup);
    EXPECT_EQ(read_file(dir_.path("plain")), kPlain);
    EXPECT_EQ(a.entry_names(), (Lines{"amy", "dan", "bob"}));
    EXPECT_TRUE(spool_is_empty());
  }
}

// The 100 users hold UIDs 200 to 299, so every sub-ID from 0 to 99 is taken, and the test expects
// admin to have none left.
TEST_F(AccountEditTest, AddWithEverySubIdTakenWritesNothing) {
  std::string full;
  for (int i = 0; i < 100; ++i)
    full += "u" + std::to_string(i) + ":K:" + std::to_string(200 + i) + ":500:d:/tmp:/bin/bash\n";
  write_files(full, kGroup, kPlain);
  Accounts a;
  load(&a);
  set(&a.param, "alice", "admin", "pw");
  // GetFreeUID is asked directly first. The whole add must then fail the same way and write
  // nothing.
  EXPECT_EQ(GetFreeUID(&a.param, &a.config), -1);
  EXPECT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_ADD), -1);
  EXPECT_STREQ(a.config.error, "no free UID in privilege: admin");
  EXPECT_EQ(read_file(dir_.path("passwd")), full);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(read_file(dir_.path("plain")), kPlain);
}

// The colon is refused only for the plain file. The crypt field holds an MD5 crypt text, whose
// alphabet has no colon.
TEST_F(AccountEditTest, PlainPasswordWithColonIsFineWithoutAPlainFile) {
  Accounts a;
  load(&a, /*with_plain=*/false);
  set(&a.param, "zed", "admin", "p:w");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_ADD), 0);
  const auto fields = split(passwd().back(), ':');
  EXPECT_EQ(fields[0], "zed");
  EXPECT_EQ(fields[1], openssl_crypt("p:w", fields[1]));
  // The plain file still sits in the directory, but the config does not name it, so it keeps its
  // fixture text.
  EXPECT_EQ(read_file(dir_.path("plain")), kPlain);
}

TEST_F(AccountEditTest, DeleteRemovesTheUserEverywhere) {
  Accounts a;
  load(&a);
  set(&a.param, "bob");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_DELETE), 0);
  // The blank line goes as well.
  EXPECT_EQ(passwd(),
            (Lines{"amy:AK:100:500:da:/tmp:/bin/bash", "dan:DK:201:500:dd:/tmp:/bin/bash"}));
  // bob leaves all four groups that list him. staff losing its ", " and solo left empty show the
  // member list is tidied, not just cut.
  EXPECT_EQ(group(), (Lines{"video:x:44:amy,carl", "audio:x:45:amy", "staff:x:50:amy",
                            "solo:x:51:", "users:x:100:"}));
  EXPECT_EQ(plain(), (Lines{"amy:apass:GECOS", "dan:dpass:GECOS"}));
  EXPECT_EQ(a.entry_names(), (Lines{"amy", "dan"}));
  EXPECT_TRUE(spool_is_empty());
}

TEST_F(AccountEditTest, DeleteOfAnUnknownUserChangesNothing) {
  Accounts a;
  load(&a);
  set(&a.param, "zed");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_DELETE), -1);
  EXPECT_STREQ(a.config.error, "no such user: zed");
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
}

// Sub-ID 2 picks bob. The new name replaces his in the password, group and plain files, while
// field 4 keeps "db" unchanged.
TEST_F(AccountEditTest, RenameBySubIdKeepsTheDigest) {
  Accounts a;
  load(&a);
  set(&a.param, "robert", "", "", 2);
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_USERNAME), 0);
  EXPECT_EQ(passwd(), (Lines{"amy:AK:100:500:da:/tmp:/bin/bash", "dan:DK:201:500:dd:/tmp:/bin/bash",
                             "", "robert:BK:202:500:db:/tmp:/bin/bash"}));
  // A rename swaps the member in place: order and staff's ", " are kept, unlike the tidying a
  // delete does.
  EXPECT_EQ(group(), (Lines{"video:x:44:amy,robert,carl", "audio:x:45:robert,amy",
                            "staff:x:50:amy, robert", "solo:x:51:robert", "users:x:100:"}));
  EXPECT_EQ(plain(), (Lines{"amy:apass:GECOS", "dan:dpass:GECOS", "robert:bpass:GECOS"}));
  EXPECT_EQ(a.entry_names(), (Lines{"amy", "dan", "robert"}));
  EXPECT_STREQ(a.config.entries->next->next->digest, "db");
}

TEST_F(AccountEditTest, RefusedRenamesChangeNothing) {
  struct Case {
    const char* why;
    std::string new_name;
    int index;
    std::string error;
  };
  // Without a sub-ID the name is looked up as an existing user. A free new name is then reported
  // as unknown, and a taken one asks for the sub-ID.
  const Case cases[] = {
      {"name of another user", "amy", 2, "name taken: amy"},
      {"no sub-ID given, new name free", "robert", -1, "no such user: robert"},
      {"no sub-ID given, new name taken", "amy", -1, "a rename needs the sub-ID (-i) of the user"},
      {"comma in the new name", "rob,amy", 2, kRefusedName + "rob,amy"},
      {"sub-ID of nobody", "robert", 9, "no user with sub-ID 9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    Accounts a;
    load(&a);
    set(&a.param, c.new_name, "", "", c.index);
    EXPECT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_USERNAME), -1);
    EXPECT_EQ(a.config.error, c.error);
    EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
    EXPECT_EQ(read_file(dir_.path("group")), kGroup);
    EXPECT_EQ(read_file(dir_.path("plain")), kPlain);
    EXPECT_EQ(a.entry_names(), (Lines{"amy", "dan", "bob"}));
  }
}

TEST_F(AccountEditTest, PrivilegeChangeMovesUidAndGroups) {
  // The user is chosen by name when index is -1 and by sub-ID 2 otherwise, and both paths must
  // give the same result.
  for (int index : {-1, 2}) {
    SCOPED_TRACE(index);
    SetUp();
    Accounts a;
    load(&a);
    set(&a.param, index < 0 ? "bob" : "", "admin", "", index);
    ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_PRIVILEGE), 0);
    // bob keeps sub-ID 2, so under admin base 100 his UID becomes 102. His line stays in place
    // after the blank line.
    EXPECT_EQ(passwd().back(), "bob:BK:102:500:db:/tmp:/bin/bash");
    EXPECT_EQ(passwd()[2], "");
    // Out of every group, then into exactly the new privilege's groups; the
    // delete pass also tidies the other member lists.
    EXPECT_EQ(group(), (Lines{"video:x:44:amy,carl,bob", "audio:x:45:amy,bob", "staff:x:50:amy",
                              "solo:x:51:", "users:x:100:"}));
    EXPECT_STREQ(a.config.entries->next->next->uid, "102");
    // The plain file holds no UID or group, so it stays as it was.
    EXPECT_EQ(read_file(dir_.path("plain")), kPlain);
  }
}

TEST_F(AccountEditTest, RefusedPrivilegeChangesChangeNothing) {
  struct Case {
    const char* why;
    std::string name;
    std::string privilege;
    int index;
    std::string error;
  };
  // Unlike an add, the privilege is named unknown here. Sub-ID 150 lies past 0 to 99 yet fails
  // with the same message as the unused 7.
  const Case cases[] = {{"unknown privilege", "bob", "root", -1, "unknown privilege: root"},
                        {"sub-ID of nobody", "bob", "admin", 7, "no user with sub-ID 7"},
                        {"sub-ID out of range", "bob", "admin", 150, "no user with sub-ID 150"},
                        {"unknown user", "zed", "admin", -1, "no such user: zed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    Accounts a;
    load(&a);
    set(&a.param, c.name, c.privilege, "", c.index);
    EXPECT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_PRIVILEGE), -1);
    EXPECT_EQ(a.config.error, c.error);
    EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
    EXPECT_EQ(read_file(dir_.path("group")), kGroup);
    // bob, the third entry, must keep UID 202 in memory as well.
    EXPECT_STREQ(a.config.entries->next->next->uid, "202");
  }
}

// Three fields depend on the password: the crypt text in field 1 and the digest of name and
// password in field 4 of the password file, and the plain text in the plain file.
TEST_F(AccountEditTest, PasswordChangeRewritesCryptDigestAndPlainColumns) {
  Accounts a;
  load(&a);
  set(&a.param, "bob", "", "n3w");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_PASSWD), 0);
  const Lines lines = passwd();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "");  // blank lines stay
  const auto fields = split(lines[3], ':');
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[1], openssl_crypt("n3w", fields[1]));
  EXPECT_EQ(fields[4], expected_digest("bob", "n3w"));
  EXPECT_EQ(lines[3], "bob:" + fields[1] + ":202:500:" + fields[4] + ":/tmp:/bin/bash");
  EXPECT_EQ(plain()[2], "bob:n3w:GECOS");
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  // The digest in the in-memory entry is set to the same value as the file's.
  EXPECT_EQ(a.config.entries->next->next->digest, fields[4]);
}

// An empty password empties both the crypt and the digest field, rather than storing a crypt or
// digest of the empty text.
TEST_F(AccountEditTest, PasswordChangeToEmptyEmptiesBothColumns) {
  Accounts a;
  load(&a);
  set(&a.param, "", "", "", 2);  // chosen by sub-ID
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_PASSWD), 0);
  EXPECT_EQ(passwd().back(), "bob::202:500::/tmp:/bin/bash");
  EXPECT_EQ(plain().back(), "bob::GECOS");
  EXPECT_STREQ(a.config.entries->next->next->digest, "");
}

// The flags combine, and the password step sees the new name: the digest is computed from
// "robert", not "bob".
TEST_F(AccountEditTest, RenameThenPasswordInOneCall) {
  Accounts a;
  load(&a);
  set(&a.param, "robert", "", "pw2", 2);
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_USERNAME | AM_ACT_EDIT_PASSWD), 0);
  const auto fields = split(passwd().back(), ':');
  EXPECT_EQ(fields[0], "robert");
  EXPECT_EQ(fields[4], expected_digest("robert", "pw2"));
  EXPECT_EQ(plain().back(), "robert:pw2:GECOS");
}

// A change used to go on with the other files when one could not be read,
// leaving the three files disagreeing; now it fails and changes nothing.
TEST_F(AccountEditTest, UnreadableFileFailsTheWholeChange) {
  struct Case {
    const char* file;
    uint32_t flags;
    std::string error;
  };
  // The plain case uses a password change and the other two a delete. A missing password file gets
  // its own wording in the message.
  const Case cases[] = {
      {"group", AM_ACT_DELETE, "cannot read " + dir_.path("group") + ": No such file or directory"},
      {"plain", AM_ACT_EDIT_PASSWD,
       "cannot read " + dir_.path("plain") + ": No such file or directory"},
      {"passwd", AM_ACT_DELETE,
       "cannot read the password file " + dir_.path("passwd") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SetUp();
    Accounts a;
    load(&a);
    const std::string kept = read_file(dir_.path(c.file));
    // The file is moved aside after load, so the configuration loads but the change cannot read
    // the file. It is moved back before the contents are compared.
    ASSERT_EQ(rename(dir_.path(c.file).c_str(), dir_.path("away").c_str()), 0);
    set(&a.param, "bob", "", "n3w");
    EXPECT_EQ(AM_UserAddDel(&a.param, &a.config, c.flags), -1);
    EXPECT_EQ(a.config.error, c.error);
    ASSERT_EQ(rename(dir_.path("away").c_str(), dir_.path(c.file).c_str()), 0);
    EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
    EXPECT_EQ(read_file(dir_.path("group")), kGroup);
    EXPECT_EQ(read_file(dir_.path("plain")), kPlain);
    // Besides the fixture files only passwd.lock remains: no "away" and no temporary copy.
    EXPECT_EQ(list_dir(dir_.root()),
              (Lines{"accounts.conf", "group", "passwd", "passwd.lock", "plain", "spool"}));
  }
}

// Both lines are far longer than the fixture lines. They must pass through a delete unchanged,
// even the group line that lists bob, while video is still edited.
TEST_F(AccountEditTest, OverlongLinesPassThroughRewritesWhole) {
  const std::string long_passwd = "zz:" + std::string(1600, 'k') + ":150:500:dz:/tmp:/bin/bash";
  const std::string long_group = "big:x:60:" + std::string(1500, 'm') + ",bob,amy";
  write_files(std::string(kPasswd) + long_passwd + "\n", std::string(kGroup) + long_group + "\n",
              kPlain);
  Accounts a;
  load(&a);
  set(&a.param, "bob");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_DELETE), 0);
  EXPECT_EQ(passwd().back(), long_passwd);
  EXPECT_EQ(group().back(), long_group);
  EXPECT_EQ(group()[0], "video:x:44:amy,carl");
}

// Neither file ends with a line end, so each appended line must begin with one or it would join
// the last line.
TEST_F(AccountEditTest, AppendsStartOnAFreshLine) {
  write_files("amy:AK:100:500:da:/tmp:/bin/bash", kGroup, "amy:apass:GECOS");
  Accounts a;
  load(&a);
  set(&a.param, "zed", "guest", "pw");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_ADD), 0);
  ASSERT_EQ(passwd().size(), 2u);
  EXPECT_EQ(passwd()[0], "amy:AK:100:500:da:/tmp:/bin/bash");
  EXPECT_EQ(passwd()[1].substr(0, 4), "zed:");
  EXPECT_EQ(plain(), (Lines{"amy:apass:GECOS", "zed:pw:GECOS"}));
}

// AddUserEncry appends "name:crypted:uid:500:digest:/tmp:/bin/bash" with the given UID, and
// creates the file with mode 0600 when it is absent.
TEST_F(AccountEditTest, AppendCreatesAMissingFileWithMode0600) {
  Accounts a;
  load(&a);
  snprintf(a.config.password_file, sizeof a.config.password_file, "%s",
           dir_.path("new-passwd").c_str());
  set(&a.param, "zed");
  strcpy(a.param.crypted, "K");
  strcpy(a.param.digest, "D");
  EXPECT_EQ(AddUserEncry(&a.param, &a.config, 105), 0);
  EXPECT_EQ(read_file(dir_.path("new-passwd")), "zed:K:105:500:D:/tmp:/bin/bash\n");
  struct stat st;
  ASSERT_EQ(stat(dir_.path("new-passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file in a directory that does not exist cannot be created, so both appends report -1.
  snprintf(a.config.plain_password_file, sizeof a.config.plain_password_file, "%s",
           dir_.path("no-such-dir/plain").c_str());
  EXPECT_EQ(AddUserPlain(&a.param, &a.config), -1);
  snprintf(a.config.password_file, sizeof a.config.password_file, "%s",
           dir_.path("no-such-dir/passwd").c_str());
  EXPECT_EQ(AddUserEncry(&a.param, &a.config, 105), -1);
}

// An append to an account file that is a symbolic link wrote through it, to
// whatever file the link named.
TEST_F(AccountEditTest, AppendsNeverWriteThroughALink) {
  const std::string victim = dir_.path("victim");
  write_file(victim, "kept\n");
  ASSERT_EQ(symlink(victim.c_str(), dir_.path("linked").c_str()), 0);
  Accounts a;
  load(&a);
  // Both the password and the plain file point at the link. Each append must fail with -1 and
  // leave the text of the link's target as it was.
  snprintf(a.config.password_file, sizeof a.config.password_file, "%s",
           dir_.path("linked").c_str());
  snprintf(a.config.plain_password_file, sizeof a.config.plain_password_file, "%s",
           dir_.path("linked").c_str());
  set(&a.param, "zed");
  strcpy(a.param.crypted, "K");
  strcpy(a.param.digest, "D");
  EXPECT_EQ(AddUserEncry(&a.param, &a.config, 105), -1);
  EXPECT_EQ(AddUserPlain(&a.param, &a.config), -1);
  EXPECT_EQ(read_file(victim), "kept\n");
}

// tmp000 is a link to a path that does not exist and tmp001 is a regular file. The delete must
// pass over both names for its copy, create nothing at the link's target and leave tmp001's text
// alone.
TEST_F(AccountEditTest, RewriteNeverWritesThroughAPlantedLink) {
  const std::string victim = dir_.path("victim");
  ASSERT_EQ(symlink(victim.c_str(), dir_.path("spool/tmp000").c_str()), 0);
  write_file(dir_.path("spool/tmp001"), "planted");
  Accounts a;
  load(&a);
  set(&a.param, "bob");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_DELETE), 0);
  EXPECT_FALSE(std::filesystem::exists(victim));
  EXPECT_EQ(read_file(dir_.path("spool/tmp001")), "planted");
  // Only the two names made here remain, so the copy the delete used is gone from the spool.
  EXPECT_EQ(list_dir(dir_.path("spool")), (Lines{"tmp000", "tmp001"}));
  EXPECT_EQ(a.entry_names(), (Lines{"amy", "dan"}));
  EXPECT_EQ(group()[0], "video:x:44:amy,carl");
}

// Writing the password file back used to truncate it first, so a write that
// failed part-way (the file-size limit stands for a full disk) left it cut
// short, and the plain-password file already changed. Now every file is as
// it was and no temporary file is left.
TEST_F(AccountEditTest, FailedWriteLeavesEveryFileAsItWas) {
  // The limit is the length of the fixture password file. A copy with amy's longer crypt text
  // therefore cannot be written in full.
  const auto limit = static_cast<rlim_t>(sizeof kPasswd - 1);
  unique_pipe report;
  ASSERT_TRUE(report.open(0));
  // The file-size limit holds for the whole process, so it is set in a child. The error text comes
  // back through the pipe, and the exit status tells whether the change returned -1.
  const pid_t pid = fork();
  if (pid == 0) {
    Accounts a;
    load(&a);
    // Ignoring SIGXFSZ makes an over-limit write fail with EFBIG, "File too large", instead of
    // killing the child.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    set(&a.param, "amy", "", "a-longer-password");
    const int result = AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_PASSWD);
    ssize_t ignored = write(report.write_end.get(), a.config.error, strlen(a.config.error));
    (void)ignored;
    // _exit ends the child without running the exit handlers and destructors inherited from the
    // parent.
    _exit(result == -1 ? 0 : 1);
  }
  // Closing the parent's write end lets the read see end of file if the child wrote nothing,
  // instead of waiting forever.
  report.write_end.reset();
  char error[AM_ERROR_SIZE] = "";
  // At most sizeof error - 1 bytes go into the zeroed array, so the text stays NUL-terminated.
  ASSERT_GE(read(report.read_end.get(), error, sizeof error - 1), 0);
  report.read_end.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(std::string(error),
            "cannot write the new copy of " + dir_.path("passwd") + ": File too large");
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("plain")), kPlain);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(list_dir(dir_.root()),
            (Lines{"accounts.conf", "group", "passwd", "passwd.lock", "plain", "spool"}));
}

// Runs `body` in a child process as a user without rights to root's files
// (or as we are, when we are not root): its result, or 99 when it died.
int as_unprivileged(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const uid_t user = account_test::unprivileged_user();
    // setgroups and setgid come before setuid, since after setuid the process could no longer
    // change its groups. A failed step exits with 98.
    if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
      _exit(98);
    // Exit statuses run from 0 to 255. A result from -255 to 0 is negated here and negated back by
    // the parent: -3 exits as 3 and comes back as -3.
    _exit(-body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and is reported as 99.
  return WIFEXITED(status) ? -WEXITSTATUS(status) : 99;
}

TEST_F(AccountEditTest, RewriteRoutinesReportWhatHappened) {
  Accounts a;
  load(&a);
  set(&a.param, "bob");
  // The file to copy is absent, so DeleteUser fails with AM_ERR_COPY.
  EXPECT_EQ(DeleteUser(&a.param, dir_.path("spool").c_str(), dir_.path("absent").c_str()),
            AM_ERR_COPY);

  // A writable file in a folder that takes no new file, and a file that may
  // not be written in a folder that would take one.
  const uid_t user = account_test::unprivileged_user();
  // Opens the test root to others, so the switched user can reach the two directories below it.
  ASSERT_EQ(chmod(dir_.root().c_str(), 0755), 0);
  const std::string closed = dir_.path("closed"), open = dir_.path("open");
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  write_file(closed + "/passwd", kPasswd);
  write_file(open + "/passwd", kPasswd);
  ASSERT_EQ(chmod((closed + "/passwd").c_str(), 0666), 0);
  ASSERT_EQ(chmod((open + "/passwd").c_str(), 0444), 0);
  // When user is 0, as_unprivileged does not switch users, so the directory is also made
  // unwritable for the current user.
  if (user == 0) {
    ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
  }
  // passwd is writable but its directory takes no new file, which DeleteUser reports as
  // AM_ERR_NO_TEMP.
  EXPECT_EQ(as_unprivileged([&] { return DeleteUser(&a.param, "", (closed + "/passwd").c_str()); }),
            AM_ERR_NO_TEMP);
  // Here the directory would take a new file but passwd is read-only, giving AM_ERR_OPEN. The
  // listing below shows nothing was left in open.
  EXPECT_EQ(as_unprivileged([&] { return DeleteUser(&a.param, "", (open + "/passwd").c_str()); }),
            AM_ERR_OPEN);
  EXPECT_EQ(read_file(closed + "/passwd"), kPasswd);
  EXPECT_EQ(read_file(open + "/passwd"), kPasswd);
  EXPECT_EQ(list_dir(open), (Lines{"passwd"}));

  // ChangeItem rewrites bob's line through a copy in the spool. With flags 1 only the crypt field
  // changes.
  EXPECT_EQ(ChangeItem(dir_.path("passwd").c_str(), &a.param, "NEW", dir_.path("spool").c_str(), 1),
            AM_REWRITE_OK);
  EXPECT_EQ(passwd().back(), "bob:NEW:202:500:db:/tmp:/bin/bash");
  strcpy(a.param.digest, "DIG");
  // With 0x101 the crypt field takes "K2" and field 4 also takes param.digest, "DIG".
  EXPECT_EQ(
      ChangeItem(dir_.path("passwd").c_str(), &a.param, "K2", dir_.path("spool").c_str(), 0x101),
      AM_REWRITE_OK);
  EXPECT_EQ(passwd().back(), "bob:K2:202:500:DIG:/tmp:/bin/bash");
  EXPECT_TRUE(spool_is_empty());
}

// The replaced file is a new file (a reader never sees a half-written one)
// with the owner and mode of the old one.
TEST_F(AccountEditTest, ReplacedFilesKeepOwnerAndMode) {
  ASSERT_EQ(chmod(dir_.path("group").c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  // As root the file is given an owner and group other than the process's own, so keeping them
  // cannot come from the rewriting process's IDs.
  if (root) {
    ASSERT_EQ(chown(dir_.path("group").c_str(), 65534, 65534), 0);
  }
  struct stat before, after;
  ASSERT_EQ(stat(dir_.path("group").c_str(), &before), 0);
  Accounts a;
  load(&a);
  set(&a.param, "bob");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_DELETE), 0);
  ASSERT_EQ(stat(dir_.path("group").c_str(), &after), 0);
  // A new inode shows the file was replaced, not rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(group()[0], "video:x:44:amy,carl");
  EXPECT_EQ(list_dir(dir_.root()),
            (Lines{"accounts.conf", "group", "passwd", "passwd.lock", "plain", "spool"}));
}

// An empty stored digest value used to match the empty text.
TEST_F(AccountEditTest, PasswordChangeToEmptyLeavesADigestThatMatchesNothing) {
  Accounts a;
  load(&a);
  set(&a.param, "bob", "", "");
  ASSERT_EQ(AM_UserAddDel(&a.param, &a.config, AM_ACT_EDIT_PASSWD), 0);
  // After the digest field was emptied, both the empty text and the digest of bob with an empty
  // password must be refused.
  EXPECT_EQ(AM_CheckDigestPass("bob", "", &a.config), -1);
  EXPECT_EQ(AM_CheckDigestPass("bob", expected_digest("bob", "").c_str(), &a.config), -1);
}

TEST_F(AccountEditTest, TemporaryNamesAreCreatedExclusively) {
  const std::string spool = dir_.path("spool");
  // tmp000 and tmp001 are taken, so the first free name is tmp002. It is created as an empty
  // regular file with mode 0600, not just chosen.
  write_file(spool + "/tmp000", "");
  write_file(spool + "/tmp001", "");
  char name[AM_TEMP_NAME_SIZE];
  ASSERT_EQ(GetNotInUseFileName((spool + "/").c_str(), name), 0);
  EXPECT_EQ(std::string(name), spool + "/tmp002");
  struct stat st;
  ASSERT_EQ(lstat(name, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // A dangling link is a taken name, and is not followed.
  ASSERT_EQ(symlink(dir_.path("target").c_str(), (spool + "/tmp003").c_str()), 0);
  // This time the directory has no trailing slash, and the name still gets a single "/" before
  // tmpNNN.
  ASSERT_EQ(GetNotInUseFileName(spool.c_str(), name), 0);
  EXPECT_EQ(std::string(name), spool + "/tmp004");
  EXPECT_FALSE(std::filesystem::exists(dir_.path("target")));

  // A missing directory and a 70-character directory name both give -1.
  EXPECT_EQ(GetNotInUseFileName(dir_.path("absent").c_str(), name), -1);
  EXPECT_EQ(GetNotInUseFileName(std::string(70, 'd').c_str(), name), -1);
}

TEST_F(AccountEditTest, AllNineHundredNinetyNineNamesTaken) {
  const std::string full = dir_.path("full");
  mkdir(full.c_str(), 0700);
  char name[AM_TEMP_NAME_SIZE];
  // Names run from tmp000 to tmp998. Each call leaves its file behind, so the next call takes the
  // next number, and the thousandth call finds none free.
  for (int i = 0; i < 999; ++i) ASSERT_EQ(GetNotInUseFileName(full.c_str(), name), 0);
  EXPECT_EQ(std::string(name), full + "/tmp998");
  EXPECT_EQ(GetNotInUseFileName(full.c_str(), name), -1);
}

TEST_F(AccountEditTest, UidHelpers) {
  Accounts a;
  load(&a);
  // The privilege name must match whole: "gues" is not "guest".
  EXPECT_EQ(FindUIDOfPrivilege(&a.config, "guest"), 200);
  EXPECT_EQ(FindUIDOfPrivilege(&a.config, "gues"), -1);
  set(&a.param, "bob", "admin", "", 5);
  // The free UID is admin's base plus the smallest sub-ID no user holds.
  EXPECT_EQ(GetFreeUID(&a.param, &a.config), 103);  // sub-IDs 0, 1, 2 in use
  // ChangePID returns the base of the new privilege and writes base plus param.index into
  // param.uid: 100 + 5 gives "105".
  EXPECT_EQ(ChangePID(&a.param, &a.config), 100);
  EXPECT_STREQ(a.param.uid, "105");
  set(&a.param, "bob", "root", "", 5);
  EXPECT_EQ(ChangePID(&a.param, &a.config), -1);
  EXPECT_STREQ(a.param.uid, "105");  // unchanged
  // bob's UID 202 under guest base 200 gives sub-ID 2.
  EXPECT_EQ(GetSubUIDFromName(&a.param, a.config.entries), 2);
  set(&a.param, "", "", "", 1);
  // GetUserNameFromID returns the UID of the user with sub-ID 1 and copies his name into
  // param.name. With no such user it returns -1 and leaves the name alone.
  EXPECT_EQ(GetUserNameFromID(&a.param, a.config.entries), 201);
  EXPECT_STREQ(a.param.name, "dan");
  set(&a.param, "kept", "", "", 9);
  EXPECT_EQ(GetUserNameFromID(&a.param, a.config.entries), -1);
  EXPECT_STREQ(a.param.name, "kept");
}

TEST(AccountLines, DelUserInGroupLine) {
  struct Case {
    const char* line;
    const char* name;
    int result;
    const char* after;
  };
  // A removal returns 0 and tidies the list: the space of "amy, bob", a stray comma and a line end
  // of "\n", "\r\n" or none are all handled. Only a whole member after the third colon counts. A
  // miss returns -1, yet the list is still tidied.
  const Case cases[] = {
      {"video:x:44:amy,bob,carl\n", "bob", 0, "video:x:44:amy,carl\n"},
      {"video:x:44:bob,amy\n", "bob", 0, "video:x:44:amy\n"},
      {"video:x:44:amy, bob\n", "bob", 0, "video:x:44:amy\n"},
      {"video:x:44:amy,bob\n", "bob", 0, "video:x:44:amy\n"},
      {"video:x:44:amy,bob", "bob", 0, "video:x:44:amy"},  // last line, no line end
      {"video:x:44:bob\n", "bob", 0, "video:x:44:\n"},
      {"video:x:44:bob\r\n", "bob", 0, "video:x:44:\r\n"},
      {"video:x:44:bobby,amy\n", "bob", -1, "video:x:44:bobby,amy\n"},
      {"video:x:44:bob,amy\n", "bo", -1, "video:x:44:bob,amy\n"},
      {"video:x:44:amy , carl\n", "bob", -1, "video:x:44:amy,carl\n"},  // tidied all the same
      {"bob:x:44:amy\n", "bob", -1, "bob:x:44:amy\n"},  // a group's own name is no member
      {"video:x:44\n", "bob", -1, "video:x:44\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char line[AM_EDIT_LINE_SIZE];
    strcpy(line, c.line);
    EXPECT_EQ(DelUserInGroupLine(c.name, line), c.result);
    EXPECT_STREQ(line, c.after);
  }
}

TEST(AccountLines, AddUserInGroupLine) {
  struct Case {
    const char* line;
    const char* groups;
    int result;
    const char* after;
  };
  // Returns 1 when alice is appended and 0 when nothing is done. The group list may be split by
  // commas or spaces. After an append the line ends in "\n", so "\r\n" and a missing end both
  // become "\n".
  const Case cases[] = {
      {"video:x:44:\n", "video,audio", 1, "video:x:44:alice\n"},
      {"video:x:44:bob\n", "video,audio", 1, "video:x:44:bob,alice\n"},
      {"video:x:44:bob\r\n", "audio video", 1, "video:x:44:bob,alice\n"},
      {"video:x:44:bob", "video", 1, "video:x:44:bob,alice\n"},
      {"video:x:44:alice,bob\n", "video", 0, "video:x:44:alice,bob\n"},
      {"video:x:44:bob\n", "audio", 0, "video:x:44:bob\n"},
      {"vid:x:44:bob\n", "video", 0, "vid:x:44:bob\n"},  // whole items only
      {"video:x:44\n", "video", 0, "video:x:44\n"},      // no member list
      {"no colon\n", "video", 0, "no colon\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char line[AM_EDIT_LINE_SIZE];
    strcpy(line, c.line);
    EXPECT_EQ(AddUserInGroupLine("alice", c.groups, line), c.result);
    EXPECT_STREQ(line, c.after);
  }
  char line[AM_EDIT_LINE_SIZE];
  // The 11-character prefix, the m's and the line end make AM_EDIT_LINE_SIZE - 2 characters, so
  // ",alice" no longer fits: -1, with the line untouched.
  const std::string full = "video:x:44:" + std::string(AM_EDIT_LINE_SIZE - 14, 'm') + "\n";
  strcpy(line, full.c_str());
  EXPECT_EQ(AddUserInGroupLine("alice", "video", line), -1);
  EXPECT_EQ(std::string(line), full);
  strcpy(line, "video:x:44:bob\n");
  // A name holding a comma would read as two members, so it is refused with 0.
  EXPECT_EQ(AddUserInGroupLine("a,b", "video", line), 0);
}

TEST(AccountLines, RepUserInGroupLine) {
  struct Case {
    const char* line;
    int result;
    const char* after;
  };
  // A whole member is replaced in place with spacing and order kept. bobby and the group's own
  // name in field 0 do not match.
  const Case cases[] = {
      {"video:x:44:amy,bob,carl\n", 1, "video:x:44:amy,robert,carl\n"},
      {"video:x:44:bob\n", 1, "video:x:44:robert\n"},
      {"video:x:44:amy, bob\n", 1, "video:x:44:amy, robert\n"},
      {"video:x:44:bobby\n", 0, "video:x:44:bobby\n"},
      {"bob:x:44:amy\n", 0, "bob:x:44:amy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char line[AM_EDIT_LINE_SIZE];
    strcpy(line, c.line);
    EXPECT_EQ(RepUserInGroupLine("bob", "robert", line), c.result);
    EXPECT_STREQ(line, c.after);
  }
}

TEST(AccountLines, NameInNames) {
  struct Case {
    const char* list;
    const char* name;
    int position;  // -1: not found
  };
  // The position is the offset of the match in the list. Commas, spaces and line ends separate
  // names, so "bob" in "bobby,bob" is found at 6. An empty name, or one holding a separator, never
  // matches.
  const Case cases[] = {
      {"amy,bob,carl", "bob", 4}, {"bob,amy", "bo", -1},      {"bobby,bob", "bob", 6},
      {"xbob,bob", "bob", 5},     {"amy bob", "bob", 4},      {"amy,bob\n", "bob", 4},
      {"amy,bob\r\n", "bob", 4},  {"amy,bobx", "bob", -1},    {"", "bob", -1},
      {"amy,,bob", "", -1},       {"amy,bob", "amy,bob", -1}, {"a b", "a b", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.name);
    const char* found = NameInNames(c.list, c.name);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - c.list), c.position);
  }
  const char group_line[] = "video:x:44:amy,bob";
  // NameInGroups searches only the member list after the third colon. "video:x:44:" is 11
  // characters and "amy," 4 more, so bob is found at 15.
  EXPECT_EQ(NameInGroups(group_line, "bob"), group_line + 15);
  EXPECT_EQ(NameInGroups(group_line, "video"), nullptr);
  EXPECT_EQ(NameInGroups("video:x", "x"), nullptr);
}

TEST(AccountLines, RemoveNameSpaceAndRedundantCommas) {
  // RemoveName blanks out the member but leaves its comma behind; RemoveRedundantComma closes the
  // gap.
  char line[AM_EDIT_LINE_SIZE] = "g:x:1:amy,bob,carl\n";
  EXPECT_EQ(RemoveName("bob", line), 0);
  EXPECT_STREQ(line, "g:x:1:amy,,carl\n");
  EXPECT_EQ(RemoveName("bob", line), -1);

  struct Case {
    const char* line;
    const char* after;
  };
  // Runs of commas become one, and a comma right after a colon or right before the line end is
  // dropped.
  const Case commas[] = {{"g:x:1:,,amy,,\n", "g:x:1:amy\n"},
                         {"g:x:1:amy,,,carl\r\n", "g:x:1:amy,carl\r\n"},
                         {"a:,b", "a:b"},
                         {"g:x:1:amy,", "g:x:1:amy"},
                         {"g:x:1:amy,carl\n", "g:x:1:amy,carl\n"}};
  for (const auto& c : commas) {
    SCOPED_TRACE(c.line);
    strcpy(line, c.line);
    RemoveRedundantComma(line);
    EXPECT_STREQ(line, c.after);
  }
  // RemoveSpace drops every space, including those inside the first fields and at the end.
  strcpy(line, " g : x:1: amy , bob ");
  RemoveSpace(line);
  EXPECT_STREQ(line, "g:x:1:amy,bob");
}

TEST(AccountLines, ChangeItemInLine) {
  struct Case {
    const char* line;
    int column;
    const char* value;
    int result;
    const char* after;
  };
  // Fields count from 0 and split on ":". A field past the last one, or a negative one, gives -1
  // and leaves the line unchanged.
  const Case cases[] = {
      {"bob:K:202:500:D:/tmp:/bin/bash\n", 0, "robert", 0, "robert:K:202:500:D:/tmp:/bin/bash\n"},
      {"bob:K:202:500:D:/tmp:/bin/bash\n", 1, "", 0, "bob::202:500:D:/tmp:/bin/bash\n"},
      {"bob:K:202:500:D:/tmp:/bin/bash\n", 2, "102", 0, "bob:K:102:500:D:/tmp:/bin/bash\n"},
      {"bob:K:202:500:D:/tmp:/bin/bash\n", 4, "DD", 0, "bob:K:202:500:DD:/tmp:/bin/bash\n"},
      {"bob:K:202:500:D:/tmp:/bin/bash\n", 6, "x", -1, "bob:K:202:500:D:/tmp:/bin/bash\n"},
      {"bob:K\n", 1, "x", -1, "bob:K\n"},
      {"bob:K\n", -1, "x", -1, "bob:K\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " column " + std::to_string(c.column));
    char line[AM_EDIT_LINE_SIZE];
    strcpy(line, c.line);
    EXPECT_EQ(ChangeItemInLine(line, c.value, c.column), c.result);
    EXPECT_STREQ(line, c.after);
  }
  char line[AM_EDIT_LINE_SIZE];
  // 4 + (AM_EDIT_LINE_SIZE - 10) + 4 characters make AM_EDIT_LINE_SIZE - 2. Replacing "bob" by ten
  // characters needs seven more, so the call gives -1 and leaves the line as it was.
  const std::string full = "bob:" + std::string(AM_EDIT_LINE_SIZE - 10, 'k') + ":1:\n";
  strcpy(line, full.c_str());
  EXPECT_EQ(ChangeItemInLine(line, "0123456789", 0), -1);
  EXPECT_EQ(std::string(line), full);
}

TEST(AccountSalt, SaltCharacters) {
  struct Case {
    int i;
    char c;
  };
  // i64c maps 0 to 63 onto the crypt alphabet "./0-9A-Za-z". Values below 0 give '.', and values
  // above 63 give 'z'.
  const Case cases[] = {{-5, '.'}, {0, '.'},  {1, '/'},  {2, '0'},  {11, '9'}, {12, 'A'},
                        {37, 'Z'}, {38, 'a'}, {62, 'y'}, {63, 'z'}, {64, 'z'}, {1000, 'z'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    EXPECT_EQ(i64c(c.i), c.c);
  }
}

TEST(AccountSalt, SaltShapeAndCryptAgainstOpenssl) {
  // A salt is "$1$", two alphabet characters and a closing "$".
  const std::regex shape(R"(\$1\$[./0-9A-Za-z]{2}\$)");
  char* first = crypt_make_salt();
  for (int i = 0; i < 20; ++i) {
    char* salt = crypt_make_salt();
    EXPECT_EQ(salt, first);  // one static buffer, rewritten by each call
    ASSERT_TRUE(std::regex_match(salt, shape)) << salt;
    const std::string password = "pw" + std::to_string(i);
    // crypt with this salt must produce the same text openssl makes from the same password and
    // salt.
    const char* crypted = crypt(password.c_str(), salt);
    ASSERT_NE(crypted, nullptr);
    EXPECT_EQ(std::string(crypted), openssl_crypt(password, crypted));
  }
}

}  // namespace
