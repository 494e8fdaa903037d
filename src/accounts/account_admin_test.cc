// account-admin run as a real program on fixture files in a temporary
// directory: exact output, exit status and the files it leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "account_test_util.h"

namespace {

using account_test::list_dir;
using account_test::read_file;
using account_test::read_lines;
using account_test::run_program;
using account_test::TempDir;
using account_test::write_file;

// Must match the program's usage text byte for byte, because the cases compare standard error
// exactly.
const char kUsage[] =
    "usage: account-admin -c CONFIG [-f PASSWD] [-g GROUP] ACTION\n"
    "  -a -n NAME -r PRIVILEGE -p PASSWORD  add a user\n"
    "  -d -n NAME                           delete a user\n"
    "  -e passwd -n NAME -p PASSWORD        change a password\n"
    "  -e privilege -n NAME -r PRIVILEGE    change a privilege\n"
    "  -e username -i INDEX -n NEWNAME      rename the user with sub-ID INDEX\n"
    "  -q ITEM -n NAME                      print privilege, group, passwd, plainpass or index\n"
    "  -q ITEM -n NAME -b VALUE             answer yes or no: does VALUE match the item\n"
    "-i INDEX also picks the user of -e passwd and -e privilege by sub-ID.\n"
    "A PASSWORD of \"-\" is read from the first line of standard input, which keeps it\n"
    "out of the process list.\n";

// Two users in group 500 with UIDs 100 and 201. Several tests compare the files back to these
// texts to show that nothing changed.
const char kPasswd[] =
    "amy:AK:100:500:da:/tmp:/bin/bash\n"
    "bea:BK:201:500:db:/tmp:/bin/bash\n";
const char kGroup[] =
    "video:x:44:amy\n"
    "audio:x:45:amy,bea\n";

// status is the expected exit status, input is fed to standard input, and out and err are the
// complete expected outputs.
struct Case {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
  std::string err;
};

class AccountAdminTest : public ::testing::Test {
 protected:
  // Builds the configuration so that every path points inside the temporary directory, with admin
  // (100; video,audio) and guest (200; audio) as privileges. Tests call SetUp again to restore all
  // fixture files between sub-cases.
  void SetUp() override {
    mkdir(dir_.path("spool").c_str(), 0700);
    write_file(dir_.path("passwd"), kPasswd);
    write_file(dir_.path("group"), kGroup);
    write_file(dir_.path("plain"), "");
    write_file(config_, "<temporary directory>\n" + dir_.path("spool") + "\n<password>\n" +
                            dir_.path("passwd") + "\n<group>\n" + dir_.path("group") +
                            "\n<plain password>\n" + dir_.path("plain") +
                            "\n<group ID of users>\n500\n"
                            "[admin]\n100\nvideo,audio\n"
                            "[guest]\n200\naudio\n");
  }

  // ACCOUNT_ADMIN_BIN becomes argv[0]; the input and file_size_limit are passed on to run_program
  // unchanged.
  account_test::Run admin(std::vector<std::string> args, const std::string& input = "",
                          rlim_t file_size_limit = 0) {
    args.insert(args.begin(), ACCOUNT_ADMIN_BIN);
    return run_program(args, input, file_size_limit);
  }

  // Runs each case in turn (later ones see the files earlier ones left).
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string trace;
      // The joined command line labels any failed expectation, so the case that failed can be told
      // apart.
      for (const auto& a : c.args) trace += a + " ";
      SCOPED_TRACE(trace);
      const auto run = admin(c.args, c.input);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }

  // dir_ is declared before config_ because members are initialized in declaration order, and
  // config_'s initializer calls dir_.path.
  TempDir dir_;
  const std::string config_ = dir_.path("accounts.conf");
};

// Calls without -c, or with an unknown option or conflicting actions, exit 2; a refused value or a
// failed lookup exits 1 with one message. The "-s 2" case exits 0 with no output.
TEST_F(AccountAdminTest, UsageAndRefusedCommandLines) {
  const std::string missing = dir_.path("absent.conf");
  const std::vector<Case> cases = {
      {{}, "", 2, "", kUsage},
      {{"-a", "-n", "zed"}, "", 2, "", kUsage},
      // An option the library does not know was skipped, or answered with
      // the usage alone.
      {{"-c", config_, "-Z", "-q", "index", "-n", "amy"},
       "",
       2,
       "",
       std::string("account-admin: unknown option -Z\n") + kUsage},
      {{"--no-such-option"},
       "",
       2,
       "",
       std::string("account-admin: unknown option --no-such-option\n") + kUsage},
      {{"-c", config_, "-q", "index", "-n", "amy", "-"},
       "",
       2,
       "",
       std::string("account-admin: unknown option -\n") + kUsage},
      {{"-c", config_, "-a", "-d", "-n", "amy"},
       "",
       2,
       "",
       "account-admin: nothing to do: no action or conflicting actions\n"},
      {{"-c", config_, "-q", "index", "-i", "two", "-n", "amy"},
       "",
       1,
       "",
       "account-admin: the value of -i is not a decimal integer: two\n"},
      {{"-c", config_, "-q", "index", "-f", std::string(128, 'f'), "-n", "amy"},
       "",
       1,
       "",
       "account-admin: the value of -f is longer than 127 characters\n"},
      {{"-c", missing, "-q", "index", "-n", "amy"},
       "",
       1,
       "",
       "account-admin: cannot read the configuration file " + missing +
           ": No such file or directory\n"},
      {{"-c", config_, "-f", dir_.path("nopasswd"), "-q", "index", "-n", "amy"},
       "",
       1,
       "",
       "account-admin: cannot read the password file " + dir_.path("nopasswd") +
           ": No such file or directory\n"},
      {{"-c", config_, "-a", "-n", "amy", "-r", "admin", "-p", "x"},
       "",
       1,
       "",
       "account-admin: user exists: amy\n"},
      {{"-c", config_, "-a", "-n", "zed", "-r", "root", "-p", "x"},
       "",
       1,
       "",
       "account-admin: no free UID in privilege: root\n"},
      {{"-c", config_, "-d", "-n", "zed"}, "", 1, "", "account-admin: no such user: zed\n"},
      {{"-c", config_, "-e", "privilege", "-n", "amy", "-r", "root"},
       "",
       1,
       "",
       "account-admin: unknown privilege: root\n"},
      {{"-c", config_, "-q", "privilege", "-n", "zed"},
       "",
       1,
       "",
       "account-admin: no such user: zed\n"},
      {{"-c", config_, "-a", "-n", "zed", "-r", "admin", "-p", "-"},
       "",
       1,
       "",
       "account-admin: no password on standard input\n"},
      {{"-c", config_, "-s", "2"}, "", 0, "", ""},  // a level alone asks for nothing here
  };
  run_cases(cases);
  // Every case in this test was refused before writing, so each account file still equals its
  // fixture.
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(read_file(dir_.path("plain")), "");
}

// The cases run in order on shared files: each query relies on the add, rename or password change
// made by an earlier case.
TEST_F(AccountAdminTest, ASessionFromAddToDelete) {
  const std::vector<Case> cases = {
      {{"-c", config_, "-a", "-n", "alice", "-r", "admin", "-p", "-"}, "secret\n", 0, "", ""},
      {{"-c", config_, "-q", "privilege", "-n", "alice"}, "", 0, "admin\n", ""},
      {{"-c", config_, "-q", "group", "-n", "alice"}, "", 0, "video,audio\n", ""},
      {{"-c", config_, "-q", "index", "-n", "alice"}, "", 0, "2\n", ""},
      {{"-c", config_, "-q", "passwd", "-n", "alice", "-b", "secret"}, "", 0, "yes\n", ""},
      {{"-c", config_, "-q", "passwd", "-n", "alice", "-b", "guess"}, "", 0, "no\n", ""},
      {{"-c", config_, "-q", "plainpass", "-n", "alice"}, "", 0, "secret\n", ""},
      {{"-c", config_, "-e", "username", "-i", "2", "-n", "alicia"}, "", 0, "", ""},
      {{"-c", config_, "-e", "privilege", "-n", "alicia", "-r", "guest"}, "", 0, "", ""},
      {{"-c", config_, "-q", "privilege", "-n", "alicia"}, "", 0, "guest\n", ""},
      {{"-c", config_, "-e", "passwd", "-i", "2", "-x", "-"}, "n3w\n", 0, "", ""},
      {{"-c", config_, "-q", "passwd", "-n", "alicia", "-b", "n3w"}, "", 0, "yes\n", ""},
      {{"-c", config_, "-q", "plainpass", "-n", "alicia", "-b", "n3w"}, "", 0, "yes\n", ""},
  };
  run_cases(cases);
  const auto passwd = read_lines(dir_.path("passwd"));
  ASSERT_EQ(passwd.size(), 3u);
  // "$1$" is the crypt prefix of an MD5-based hash, so the stored password is hashed rather than
  // plain.
  EXPECT_EQ(passwd[2].substr(0, 10), "alicia:$1$");
  // The new user is expected to get UID 202 and group ID 500.
  EXPECT_NE(passwd[2].find(":202:500:"), std::string::npos);
  EXPECT_EQ(read_lines(dir_.path("group")),
            (std::vector<std::string>{"video:x:44:amy", "audio:x:45:amy,bea,alicia"}));
  // The plain-password file holds the latest password, n3w, under the new name.
  EXPECT_EQ(read_file(dir_.path("plain")), "alicia:n3w:GECOS\n");

  const std::vector<Case> removal = {
      {{"-c", config_, "-d", "-n", "alicia"}, "", 0, "", ""},
      {{"-c", config_, "-q", "privilege", "-n", "alicia"},
       "",
       1,
       "",
       "account-admin: no such user: alicia\n"},
  };
  run_cases(removal);
  // After the delete, the files equal their fixtures byte for byte, and the empty spool shows that
  // no temporary copy was left.
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(read_file(dir_.path("plain")), "");
  EXPECT_TRUE(list_dir(dir_.path("spool")).empty());
}

// Each of these used to exit 0, some after changing one file of three.
TEST_F(AccountAdminTest, EveryFailureIsReportedAndChangesNothing) {
  // Shared prefix of the message for the two cases that give a name holding ":".
  const std::string refused_name =
      "account-admin: refused name (empty, or holding \":\", \",\", a space or a control "
      "character): ";
  const std::vector<Case> cases = {
      {{"-c", config_, "-a", "-n", "x:y", "-r", "admin", "-p", "pw"},
       "",
       1,
       "",
       refused_name + "x:y\n"},
      {{"-c", config_, "-a", "-n", "zed", "-r", "admin", "-p", "x:y"},
       "",
       1,
       "",
       "account-admin: refused password of zed: it holds \":\" or a line end\n"},
      {{"-c", config_, "-e", "passwd", "-n", "amy", "-p", "x:y"},
       "",
       1,
       "",
       "account-admin: refused password of amy: it holds \":\" or a line end\n"},
      {{"-c", config_, "-e", "username", "-i", "1", "-n", "amy"},
       "",
       1,
       "",
       "account-admin: name taken: amy\n"},
      {{"-c", config_, "-e", "username", "-i", "1", "-n", "x:y"},
       "",
       1,
       "",
       refused_name + "x:y\n"},
      {{"-c", config_, "-e", "username", "-i", "7", "-n", "zed"},
       "",
       1,
       "",
       "account-admin: no user with sub-ID 7\n"},
      {{"-c", config_, "-e", "passwd", "-n", "zed", "-p", "pw"},
       "",
       1,
       "",
       "account-admin: no such user: zed\n"},
      {{"-c", config_, "-g", dir_.path("nogroup"), "-d", "-n", "bea"},
       "",
       1,
       "",
       "account-admin: cannot read " + dir_.path("nogroup") + ": No such file or directory\n"},
  };
  run_cases(cases);
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(read_file(dir_.path("plain")), "");
  // Only the lock file passwd.lock is expected beside the fixtures; no temporary or partial file
  // may remain after any refusal.
  EXPECT_EQ(list_dir(dir_.root()), (std::vector<std::string>{"accounts.conf", "group", "passwd",
                                                             "passwd.lock", "plain", "spool"}));
}

// A setting too long for its field used to be dropped silently: temporary
// copies went to "/", and a deleted user's plain password stayed on disk.
TEST_F(AccountAdminTest, OverlongSettingsAreRefusedByName) {
  struct Setting {
    std::string tag;
    std::string value;
    std::string error;
  };
  // The root path plus "/" plus 120 characters exceeds the 127-character limit of the path fields.
  const std::string deep = dir_.root() + "/" + std::string(120, 'p');
  const Setting settings[] = {
      {"<temporary directory>", "/var/tmp/" + std::string(23, 't'),
       "the setting <temporary directory> is longer than 31 characters"},
      {"<plain password>", deep, "the setting <plain password> is longer than 127 characters"},
      {"<group>", deep, "the setting <group> is longer than 127 characters"},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.tag);
    // The setting is appended after the fixture's settings and is expected to be the one refused.
    write_file(config_, read_file(config_) + s.tag + "\n" + s.value + "\n");
    const auto run = admin({"-c", config_, "-d", "-n", "amy"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "account-admin: " + s.error + "\n");
    EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
    // Rewrites the configuration and files so that each setting is tried on its own.
    SetUp();
  }
}

// Files that may be read but not written, and a folder that takes no
// temporary file, as a user without root's rights.
TEST_F(AccountAdminTest, UnwritableFileOrFolderIsReported) {
  const uid_t user = account_test::unprivileged_user();
  // The root must be enterable by the other user, who runs the program.
  ASSERT_EQ(chmod(dir_.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(config_.c_str(), 0644), 0);
  // Each file is rewritten, creating passwd.lock when it is missing, then opened to every user so
  // that only plain blocks the first run.
  for (const char* name : {"passwd", "group", "passwd.lock"}) {
    write_file(dir_.path(name), read_file(dir_.path(name)));
    ASSERT_EQ(chmod(dir_.path(name).c_str(), 0666), 0) << name;
  }
  // Read-only, so the password change fails when it comes to writing plain.
  ASSERT_EQ(chmod(dir_.path("plain").c_str(), 0444), 0);
  const auto unwritable = run_program(
      {ACCOUNT_ADMIN_BIN, "-c", config_, "-e", "passwd", "-n", "amy", "-p", "pw"}, "", 0, user);
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err,
            "account-admin: cannot write " + dir_.path("plain") + ": Permission denied\n");
  if (user == 0) {
    ASSERT_EQ(chmod(dir_.root().c_str(), 0555), 0);  // our own folder, closed to us
  }
  // plain is writable again, so the second run gets past the files and fails only at the temporary
  // file in the root folder.
  ASSERT_EQ(chmod(dir_.path("plain").c_str(), 0666), 0);
  const auto no_temp =
      run_program({ACCOUNT_ADMIN_BIN, "-c", config_, "-d", "-n", "bea"}, "", 0, user);
  // The mode is restored before any check, so the folder stays usable for the checks below and for
  // cleanup.
  chmod(dir_.root().c_str(), 0755);
  EXPECT_EQ(no_temp.status, 1);
  EXPECT_EQ(no_temp.err, "account-admin: cannot create a temporary file in " + dir_.root() +
                             ": Permission denied\n");
  // Neither failed run may have changed an account file or left a file in the root folder.
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(list_dir(dir_.root()), (std::vector<std::string>{"accounts.conf", "group", "passwd",
                                                             "passwd.lock", "plain", "spool"}));
}

// A password file that was a symbolic link was replaced by a regular file:
// the link's target silently stopped getting changes, and with a link to
// another user's file the new file took that user's owner, its mode 0666 and
// its planted lines.
TEST_F(AccountAdminTest, AccountFileThatIsASymbolicLinkIsRefused) {
  const std::string elsewhere = dir_.path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  const std::string planted = "eve:EK:100:500:de:/tmp:/bin/bash\n";
  for (const char* name : {"passwd", "group", "plain"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_.path(name);
    const std::string target = elsewhere + "/" + name;
    const std::string target_text = read_file(file) + planted;
    write_file(target, target_text);
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    // As root, the target gets an owner and group other than root's; the refusal must leave that
    // owner in place.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(unlink(file.c_str()), 0);
    // The account file is replaced by a link to the target that holds the planted line.
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);

    const auto run = admin({"-c", config_, "-a", "-n", "zed", "-r", "admin", "-p", "pw"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "account-admin: " + file + " is a symbolic link; it is not written through\n");
    struct stat st;
    // lstat examines the link itself, which must still be a link rather than a regular file.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), target_text);
    // The change is refused whole: the other files stay as they were.
    const std::string linked = name;
    // Reading through the link shows the target's text, with the planted line only in the file
    // that was linked.
    EXPECT_EQ(read_file(dir_.path("passwd")), linked == "passwd" ? kPasswd + planted : kPasswd);
    EXPECT_EQ(read_file(dir_.path("group")), linked == "group" ? kGroup + planted : kGroup);
    EXPECT_EQ(read_file(dir_.path("plain")), linked == "plain" ? planted : "");
    EXPECT_TRUE(list_dir(dir_.path("spool")).empty());
    // The link is removed so that SetUp writes a regular file again for the next name.
    ASSERT_EQ(unlink(file.c_str()), 0);
    SetUp();
  }
  // The elsewhere folder stays with its three targets; no other file appears beside the fixtures.
  EXPECT_EQ(list_dir(dir_.root()),
            (std::vector<std::string>{"accounts.conf", "elsewhere", "group", "passwd",
                                      "passwd.lock", "plain", "spool"}));
}

}  // namespace
