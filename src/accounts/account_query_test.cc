// Queries, checks and the digest-authentication values, on fixture files in a
// temporary directory; printed output is caught from standard output.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "account_manager.h"
#include "account_test_util.h"
#include "stdout_capture.h"

namespace {

using account_test::Accounts;
using account_test::read_file;
using account_test::TempDir;
using account_test::write_file;

// Tests AM_Query and the digest-authentication functions on fixture password, group and
// plain-password files in a temporary directory. SetUp first writes the files and the
// configuration, then adds alice through AM_UserAddDel with a separate Accounts object, and only
// then loads accounts_. The loaded list therefore holds a real crypt text and digest value made by
// the library. AM_Query output is caught from standard output by query(). md5_hex computes the
// expected digest with OpenSSL, so the stored value is checked without going through the library.
std::string md5_hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  std::string s;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(hex, sizeof hex, "%02x", out[i]);
    s += hex;
  }
  return s;
}

class AccountQueryTest : public ::testing::Test {
 protected:
  // The order matters: accounts_ is loaded only after the add, so its entry list includes alice.
  void SetUp() override {
    // The spool directory is the configured temporary directory; the mkdir result is not checked.
    mkdir(dir_.path("spool").c_str(), 0700);
    // A real crypt text and digest value, made by an add: alice, UID 102.
    write_file(dir_.path("passwd"),
               "amy::100:500::/tmp:/bin/bash\n"
               "bea::201:500::/tmp:/bin/bash\n"
               "far::950:500::/tmp:/bin/bash\n");
    write_file(dir_.path("group"), "video:x:44:\naudio:x:45:\n");
    write_file(dir_.path("plain"), "amy:apass:GECOS\nfar:fpass:GECOS\n");
    write_config(dir_.path("plain"));
    // The admin base is 100, and sub-IDs 0 (amy, 100), 1 (bea, 201) and 50 (far, 950) are in use,
    // so the smallest free sub-ID is 2 and alice gets UID 102.
    Accounts adder;
    ASSERT_TRUE(adder.load(dir_.path("accounts.conf")));
    snprintf(adder.param.name, sizeof adder.param.name, "alice");
    snprintf(adder.param.privilege, sizeof adder.param.privilege, "admin");
    snprintf(adder.param.password, sizeof adder.param.password, "secret");
    ASSERT_EQ(AM_UserAddDel(&adder.param, &adder.config, AM_ACT_ADD), 0);
    ASSERT_TRUE(accounts_.load(dir_.path("accounts.conf")));
  }

  // The plain-password path is a parameter so the configuration can name a different plain file;
  // SetUp passes the fixture file.
  void write_config(const std::string& plain) {
    write_file(dir_.path("accounts.conf"), "<temporary directory>\n" + dir_.path("spool") +
                                               "\n<password>\n" + dir_.path("passwd") +
                                               "\n<group>\n" + dir_.path("group") +
                                               "\n<plain password>\n" + plain +
                                               "\n<group ID of users>\n500\n"
                                               "[admin]\n100\nvideo,audio\n"
                                               "[guest]\n200\naudio\n");
  }

  // Runs AM_Query with standard output caught in a file.
  std::string query(const char* name, const char* check, uint32_t flags, int* result) {
    // Standard output goes to the capture until finish() returns what was printed.
    stdout_capture captured;
    *result = AM_Query(name, check, flags, &accounts_.config);
    return captured.finish();
  }

  TempDir dir_;
  Accounts accounts_;
};

constexpr uint32_t kQuery = AM_ACT_QUERY;
constexpr uint32_t kCheck = AM_ACT_CHECK;

TEST_F(AccountQueryTest, QueriesAndChecks) {
  struct Case {
    const char* name;
    uint32_t flags;
    const char* check;
    const char* output;
    int result;
  };
  // Each row gives the name, the flags, the check value, the exact expected output and the result;
  // alice's index query prints "2" because her UID is 102.
  const Case cases[] = {
      {"alice", kQuery | AM_Q_PRIVILEGE, "", "admin\n", 0},
      {"alice", kQuery | AM_Q_GROUP, "", "video,audio\n", 0},
      {"alice", kQuery | AM_Q_PLAINPASS, "", "secret\n", 0},
      {"alice", kQuery | AM_Q_INDEX, "", "2\n", -1},
      {"alice", kQuery | AM_Q_USERNAME, "", "", -1},
      {"alice", kQuery, "", "", -1},
      {"alice", kQuery | AM_Q_GROUP | AM_Q_PRIVILEGE, "", "", -1},  // several items: none
      {"alice", kCheck | AM_Q_GROUP, "vid", "yes\n", 1},            // a substring test
      {"alice", kCheck | AM_Q_GROUP, "radio", "no\n", 0},
      {"alice", kCheck | AM_Q_PRIVILEGE, "admin", "yes\n", 1},
      {"alice", kCheck | AM_Q_PRIVILEGE, "adm", "no\n", 0},
      {"alice", kCheck | AM_Q_PASSWD, "secret", "yes\n", 1},
      {"alice", kCheck | AM_Q_PASSWD, "Secret", "no\n", 0},
      {"alice", kCheck | AM_Q_PASSWD, "", "no\n", 0},
      {"alice", kCheck | AM_Q_PLAINPASS, "secret", "yes\n", 1},
      {"alice", kCheck | AM_Q_PLAINPASS, "secret ", "no\n", 0},
      {"alice", kCheck | AM_Q_INDEX, "2", "2\nno\n", -1},
      {"amy", kCheck | AM_Q_PASSWD, "", "no\n", 0},  // empty crypt text never verifies
      {"amy", kQuery | AM_Q_PASSWD, "", "", 1},
      {"zed", kQuery | AM_Q_PRIVILEGE, "", "", -1},
      {"zed", kCheck | AM_Q_GROUP, "vid", "", -1},
      // far's UID 950 belongs to no privilege: nothing to print, nothing
      // matches, even an empty check value.
      {"far", kQuery | AM_Q_PRIVILEGE, "", "", 0},
      {"far", kQuery | AM_Q_GROUP, "", "", 0},
      {"far", kCheck | AM_Q_GROUP, "", "no\n", 0},
      {"far", kCheck | AM_Q_PRIVILEGE, "", "no\n", 0},
      {"far", kQuery | AM_Q_PLAINPASS, "", "fpass\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags) + " " + c.check);
    // 99 is a sentinel that AM_Query never returns, so a call that leaves the result unset fails
    // the comparison.
    int result = 99;
    EXPECT_EQ(query(c.name, c.check, c.flags, &result), c.output);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(AccountQueryTest, PasswordQueryPrintsTheCryptText) {
  int result = 99;
  // The printed crypt text ends in a line feed; without it, it must appear as column 1 of alice's
  // password line.
  const std::string out = query("alice", "", kQuery | AM_Q_PASSWD, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.substr(0, 3), "$1$");
  EXPECT_NE(read_file(dir_.path("passwd")).find("alice:" + out.substr(0, out.size() - 1) + ":"),
            std::string::npos);
}

// After a query that printed a privilege, a query that finds none must not
// print the earlier text again.
TEST_F(AccountQueryTest, NoStaleTextAfterAFoundItem) {
  int result = 99;
  EXPECT_EQ(query("alice", "", kQuery | AM_Q_PRIVILEGE, &result), "admin\n");
  EXPECT_EQ(query("far", "", kQuery | AM_Q_PRIVILEGE, &result), "");
  EXPECT_EQ(query("alice", "", kQuery | AM_Q_PLAINPASS, &result), "secret\n");
  // Dropping alice from the plain file shows that the earlier "secret" is not printed again; the
  // user still exists, so the result is 0.
  write_file(dir_.path("plain"), "amy:apass:GECOS\n");
  EXPECT_EQ(query("alice", "", kQuery | AM_Q_PLAINPASS, &result), "");
  EXPECT_EQ(result, 0);
}

TEST_F(AccountQueryTest, UnconfiguredOrUnreadablePasswordFiles) {
  struct Case {
    const char* plain;
    uint32_t flags;
    const char* output;
  };
  const Case cases[] = {{"", kQuery | AM_Q_PLAINPASS, ""},
                        {"", kCheck | AM_Q_PLAINPASS, "no\n"},
                        {"/nonexistent/plain", kQuery | AM_Q_PLAINPASS, ""},
                        {"/nonexistent/plain", kCheck | AM_Q_PLAINPASS, "no\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain) + " " + std::to_string(c.flags));
    // The path is set in the loaded configuration directly; an empty path means no plain-password
    // file is used.
    snprintf(accounts_.config.plain_password_file, sizeof accounts_.config.plain_password_file,
             "%s", c.plain);
    int result = 99;
    EXPECT_EQ(query("alice", "secret", c.flags, &result), c.output);
    EXPECT_EQ(result, -1);
  }
}

// Only the first six characters of a crypt text were taken as its salt, so
// texts with longer MD5 salts (as openssl passwd -1 makes them) never
// verified.
TEST_F(AccountQueryTest, WholeMd5SaltsUpToEightCharacters) {
  struct Case {
    std::string salt;
  };
  // These salts cover the two-character minimum, the eight-character maximum and the salt
  // characters ".", "/", digits and both cases.
  const Case cases[] = {{"ab"}, {"abcde"}, {"abcdefgh"}, {"./Zz09"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt);
    // The openssl command builds an MD5 crypt text with the given salt, independent of the
    // library's crypt_make_salt.
    const auto made = account_test::run_program(
        {"/usr/bin/openssl", "passwd", "-1", "-salt", c.salt, "right horse"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string crypted = made.out.substr(0, made.out.find('\n'));
    // For salt "ab" the text must begin with the six characters "$1$ab$".
    ASSERT_EQ(crypted.substr(0, 3 + c.salt.size() + 1), "$1$" + c.salt + "$");
    // AM_PE keeps no crypt column, so the password check has to read it from the password file,
    // which is rewritten here for each salt.
    write_file(dir_.path("passwd"), "amy:" + crypted + ":100:500::/tmp:/bin/bash\n");
    int result = 99;
    EXPECT_EQ(query("amy", "right horse", kCheck | AM_Q_PASSWD, &result), "yes\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(query("amy", "right hors", kCheck | AM_Q_PASSWD, &result), "no\n");
    EXPECT_EQ(result, 0);
  }
}

// A user whose stored digest value was empty matched the empty text.
TEST_F(AccountQueryTest, EmptyStoredDigestMatchesNothing) {
  // amy's digest column is empty.
  for (const char* given : {"", "a", "d41d8cd98f00b204e9800998ecf8427e"}) {
    SCOPED_TRACE(given);
    // Any non-zero result is a mismatch, because the function returns 1 or -1 on a mismatch.
    EXPECT_NE(AM_CheckDigestPass("amy", given, &accounts_.config), 0);
  }
}

TEST_F(AccountQueryTest, DigestCheckAgainstAnIndependentDigest) {
  // The stored value is expected to be the lower-case hex MD5 of "name:streaming_server:password".
  const std::string digest = md5_hex("alice:streaming_server:secret");
  EXPECT_EQ(AM_CheckDigestPass("alice", digest.c_str(), &accounts_.config), 0);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // This guards that the digest holds hex letters; otherwise upper-casing would not change it and
  // the next check would prove nothing.
  ASSERT_NE(upper, digest);
  EXPECT_NE(AM_CheckDigestPass("alice", upper.c_str(), &accounts_.config), 0);
  // A 31-character prefix and a 33-character extension must both fail: the comparison covers the
  // whole text, including its end.
  EXPECT_NE(AM_CheckDigestPass("alice", digest.substr(0, 31).c_str(), &accounts_.config), 0);
  EXPECT_NE(AM_CheckDigestPass("alice", (digest + "0").c_str(), &accounts_.config), 0);
  EXPECT_NE(AM_CheckDigestPass("alice", md5_hex("alice:streaming_server:other").c_str(),
                               &accounts_.config),
            0);
  // Names match exactly, so "Alice" finds no entry and gives -1, not a byte sign.
  EXPECT_EQ(AM_CheckDigestPass("Alice", digest.c_str(), &accounts_.config), -1);
  EXPECT_EQ(AM_CheckDigestPass("alice", digest.c_str(), nullptr), -1);
  // The sign of the first differing byte.
  EXPECT_EQ(AM_CheckDigestPass("amy", "a", &accounts_.config), -1);
  // The stored value's first byte exceeds the empty text's terminator, so the sign is 1.
  EXPECT_EQ(AM_CheckDigestPass("alice", "", &accounts_.config), 1);

  // A zeroed configuration has no entries, so the lookup fails with -1.
  AM_Config empty = {};
  EXPECT_EQ(AM_CheckDigestPass("alice", digest.c_str(), &empty), -1);
}

TEST_F(AccountQueryTest, GetDigestPassFillsAll192Bytes) {
  // Eight extra bytes filled with 0x55 show whether anything is written past the 192 bytes.
  char destination[AM_DIGEST_PASS_SIZE + 8];
  memset(destination, 0x55, sizeof destination);
  EXPECT_EQ(AM_GetDigestPass("alice", destination, &accounts_.config), 1);
  // The first 32 bytes are the hex digest; every byte after them up to 192 must be zero.
  EXPECT_EQ(std::string(destination, 32), md5_hex("alice:streaming_server:secret"));
  for (int i = 32; i < AM_DIGEST_PASS_SIZE; ++i) ASSERT_EQ(destination[i], 0) << i;
  for (size_t i = AM_DIGEST_PASS_SIZE; i < sizeof destination; ++i)
    EXPECT_EQ(destination[i], 0x55) << i;
  EXPECT_EQ(AM_GetDigestPass("zed", destination, &accounts_.config), -1);
  AM_Config empty = {};
  EXPECT_EQ(AM_GetDigestPass("alice", destination, &empty), -1);
}

TEST_F(AccountQueryTest, DigestFunctionsWorkOnTheLoadedList) {
  // Delete alice from the file behind the library's back: the loaded list
  // still answers until the next load.
  write_file(dir_.path("passwd"), "amy::100:500::/tmp:/bin/bash\n");
  const std::string digest = md5_hex("alice:streaming_server:secret");
  EXPECT_EQ(AM_CheckDigestPass("alice", digest.c_str(), &accounts_.config), 0);
  char destination[AM_DIGEST_PASS_SIZE];
  EXPECT_EQ(AM_GetDigestPass("alice", destination, &accounts_.config), 1);
  // Reloading makes the list mirror the file again, and alice, now gone from it, no longer
  // matches.
  ASSERT_EQ(AM_ParsePasswordFile(&accounts_.config), 0);
  EXPECT_EQ(AM_CheckDigestPass("alice", digest.c_str(), &accounts_.config), -1);
}

}  // namespace
