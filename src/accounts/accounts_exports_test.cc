// The names the digest and account libraries export, read from the built
// files with nm, and the shared library's SONAME read with readelf.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "account_test_util.h"

namespace {

using account_test::run_program;

// The digest library's test compares the whole set with EXPECT_EQ, so each function made global or
// dropped from the library must be added or removed here too.
const std::set<std::string> kDigestNames = {
    "EncryptionUtl_MD5_Init",      "EncryptionUtl_MD5_Update", "EncryptionUtl_MD5_Final",
    "EncryptionUtl_MD5_Transform", "EncryptionUtl_MD5_Encode", "EncryptionUtl_MD5_Decode",
    "EncryptionUtl_MD5_16",        "EncryptionUtl_MD5_32",     "EncryptionUtl_MD5",
    "EncryptionUtl_HMAC_MD5",
};

// Internal helpers and the data object accountmgr_rcsid count too, because nm -g lists every
// global definition; file-static functions such as next_value_line do not appear and must not be
// listed.
const std::set<std::string> kAccountNames = {
    // Configuration and password files, lists, options.
    "CheckConfigType",
    "SkipRemarkerAndGetNextLine",
    "ParseFiles",
    "CopyPrivilege",
    "CleanLine",
    "RemoveCRLF",
    "ParsePrivilege",
    "AM_ParseConfigFile",
    "AM_ParsePasswordFile",
    "AM_ReleasePE",
    "HasTheUser",
    "HasTheID",
    "ExtractColumn",
    "LookupFromConf",
    "GetInform",
    "GetPassword",
    "UserListAdd",
    "UserListDel",
    "UserListUpdate",
    "AM_ParamParse",
    "CheckErrorActions",
    "accountmgr_rcsid",
    // Add and delete.
    "AM_UserAddDel",
    "FindUIDOfPrivilege",
    "GetFreeUID",
    "ChangePID",
    "GetUserNameFromID",
    "GetSubUIDFromName",
    "crypt_make_salt",
    "i64c",
    "GetNotInUseFileName",
    "AddUserEncry",
    "AddUserPlain",
    "DeleteUser",
    "ChangeItem",
    "ChangeItemInLine",
    "AddDelUserInGroup",
    "AddUserInGroupLine",
    "DelUserInGroupLine",
    "RepUserInGroupLine",
    "NameInNames",
    "NameInGroups",
    "RemoveName",
    "RemoveSpace",
    "RemoveRedundantComma",
    // Query and digest check.
    "AM_Query",
    "AM_CheckDigestPass",
    "AM_GetDigestPass",
    "GetIndexFromName",
};

// Defined global names that nm lists for `args` (the file last), leaving out
// the implementation's reserved names (sanitizer builds add some).
std::set<std::string> defined_names(std::vector<std::string> args) {
  // run_program starts args[0] with execv, which does no PATH search, so nm must be named by full
  // path.
  args.insert(args.begin(), "/usr/bin/nm");
  const auto run = run_program(args);
  // EXPECT rather than ASSERT because this helper returns a value; nm's error output is shown on
  // failure, and whatever was parsed is still compared.
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> names;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields are skipped, such as blank lines and the per-member name
    // headers nm prints for an archive.
    if (!(fields >> address >> type >> name)) continue;  // member headers of an archive
    // rfind(prefix, 0) == 0 is a prefix test, so names beginning with "__", "_init" or "_fini" are
    // dropped.
    if (name.rfind("__", 0) == 0 || name.rfind("_init", 0) == 0 || name.rfind("_fini", 0) == 0)
      continue;
    names.insert(name);
  }
  return names;
}

TEST(AccountsExports, SharedDigestLibraryExportsExactlyItsFunctions) {
  // -D reads the dynamic symbol table, so only names the shared library exports to programs
  // linking it count.
  EXPECT_EQ(defined_names({"-D", "--defined-only", MD5_DIGEST_LIB}), kDigestNames);
}

TEST(AccountsExports, DigestObjectDefinesTheSameNames) {
  // The object file has no dynamic table; -g lists its global symbols, which must match the shared
  // library's exports.
  EXPECT_EQ(defined_names({"-g", "--defined-only", MD5_DIGEST_OBJECT}), kDigestNames);
}

TEST(AccountsExports, AccountLibraryDefinesExactlyItsNames) {
  EXPECT_EQ(defined_names({"-g", "--defined-only", ACCOUNT_MANAGER_LIB}), kAccountNames);
}

TEST(AccountsExports, SharedLibraryHasInterfaceVersionZero) {
  const std::filesystem::path lib = MD5_DIGEST_LIB;
  // The library is built under its versioned name, with the unversioned name a symlink to it.
  EXPECT_EQ(lib.filename(), "libmd5-digest.so.0");
  const auto link = lib.parent_path() / "libmd5-digest.so";
  // ASSERT stops the test here, since read_symlink throws when the path is not a symlink.
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "libmd5-digest.so.0");
  const auto run = run_program({"/usr/bin/readelf", "-d", MD5_DIGEST_LIB});
  // readelf -d prints the dynamic section, where the SONAME appears in this bracketed form.
  EXPECT_NE(run.out.find("Library soname: [libmd5-digest.so.0]"), std::string::npos) << run.out;
}

}  // namespace
