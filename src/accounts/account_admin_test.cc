// account-admin run as a real program on fixture files in a temporary
// directory: exact output, exit status and the files it leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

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

const char kPasswd[] =
    "amy:AK:100:500:da:/tmp:/bin/bash\n"
    "bea:BK:201:500:db:/tmp:/bin/bash\n";
const char kGroup[] =
    "video:x:44:amy\n"
    "audio:x:45:amy,bea\n";

struct Case {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
  std::string err;
};

class AccountAdminTest : public ::testing::Test {
 protected:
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

  account_test::Run admin(std::vector<std::string> args, const std::string& input = "",
                          rlim_t file_size_limit = 0) {
    args.insert(args.begin(), ACCOUNT_ADMIN_BIN);
    return run_program(args, input, file_size_limit);
  }

  // Runs each case in turn (later ones see the files earlier ones left).
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string trace;
      for (const auto& a : c.args) trace += a + " ";
      SCOPED_TRACE(trace);
      const auto run = admin(c.args, c.input);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }

  TempDir dir_;
  const std::string config_ = dir_.path("accounts.conf");
};

TEST_F(AccountAdminTest, UsageAndRefusedCommandLines) {
  const std::string missing = dir_.path("absent.conf");
  const std::vector<Case> cases = {
      {{}, "", 2, "", kUsage},
      {{"-a", "-n", "zed"}, "", 2, "", kUsage},
      {{"-c", config_, "-a", "-d", "-n", "amy"},
       "",
       2,
       "",
       "account-admin: nothing to do: no action, conflicting actions or a refused value\n"},
      {{"-c", config_, "-q", "index", "-i", "two", "-n", "amy"},
       "",
       2,
       "",
       "account-admin: nothing to do: no action, conflicting actions or a refused value\n"},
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
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(read_file(dir_.path("plain")), "");
}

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
  EXPECT_EQ(passwd[2].substr(0, 10), "alicia:$1$");
  EXPECT_NE(passwd[2].find(":202:500:"), std::string::npos);
  EXPECT_EQ(read_lines(dir_.path("group")),
            (std::vector<std::string>{"video:x:44:amy", "audio:x:45:amy,bea,alicia"}));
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
  EXPECT_EQ(read_file(dir_.path("passwd")), kPasswd);
  EXPECT_EQ(read_file(dir_.path("group")), kGroup);
  EXPECT_EQ(read_file(dir_.path("plain")), "");
  EXPECT_TRUE(list_dir(dir_.path("spool")).empty());
}

// A disk that fills up while the password file is written back: the program
// says where the complete previous contents are, and they are there.
TEST_F(AccountAdminTest, IncompleteRewriteNamesTheKeptCopy) {
  const auto run = admin({"-c", config_, "-e", "passwd", "-n", "amy", "-p", "longer-password"}, "",
                         sizeof kPasswd - 1);
  const std::string kept = dir_.path("spool") + "/tmp000";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "account-admin: a file could not be written completely; its previous contents are "
            "in " +
                kept + "\n");
  EXPECT_EQ(read_file(kept), kPasswd);
  EXPECT_NE(read_file(dir_.path("passwd")), kPasswd);
}

}  // namespace
