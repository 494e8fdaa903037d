// account-admin on a file system with no room left: a small tmpfs mounted in
// a private mount namespace of this test process (so nothing outside it sees
// the mount). Every change must fail with a message and leave every file as
// it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "account_test_util.h"
#include "private_mount.h"

namespace {

using account_test::list_dir;
using account_test::read_file;
using account_test::run_program;
using account_test::TempDir;
using account_test::write_file;

const char kPasswd[] =
    "amy:AK:100:500:da:/tmp:/bin/bash\n"
    "bob:BK:201:500:db:/tmp:/bin/bash\n";
const char kGroup[] =
    "video:x:44:amy\n"
    "audio:x:45:amy,bob\n";
const char kPlain[] =
    "amy:apass:GECOS\n"
    "bob:bpass:GECOS\n";

class AccountFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = enter_private_mount_namespace();
    if (!why.empty()) GTEST_SKIP() << "needs a private mount namespace, not available: " << why;
    ASSERT_EQ(mkdir(disk_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0)
        << strerror(errno);
    mounted_ = true;
    write_file(disk("passwd"), kPasswd);
    write_file(disk("group"), kGroup);
    write_file(disk("plain"), kPlain);
    write_file(disk("passwd.lock"), "");
    write_file(config_, "<temporary directory>\n/tmp\n<password>\n" + disk("passwd") +
                            "\n<group>\n" + disk("group") + "\n<plain password>\n" + disk("plain") +
                            "\n<group ID of users>\n500\n"
                            "[admin]\n100\nvideo,audio\n"
                            "[guest]\n200\naudio\n");
  }

  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }

  std::string disk(const std::string& name) const { return disk_ + "/" + name; }

  // Fills the file system to the last block.
  void fill() {
    unique_fd filler(open(disk("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    const std::string block(4096, 'f');
    ssize_t n;
    while ((n = write(filler.get(), block.data(), block.size())) > 0) {
    }
    const int saved = errno;
    filler.reset();
    ASSERT_EQ(saved, ENOSPC);
  }

  TempDir dir_;
  const std::string disk_ = dir_.path("disk");
  const std::string config_ = dir_.path("accounts.conf");
  bool mounted_ = false;
};

// A full disk during a rewrite used to leave the live group file cut short
// (its last line lost) while account-admin exited 0.
TEST_F(AccountFullDiskTest, EveryChangeFailsAndChangesNothing) {
  fill();
  struct Case {
    std::vector<std::string> args;
    std::string first_file;  // the first file the change writes
  };
  const Case cases[] = {
      {{"-a", "-n", "zed", "-r", "admin", "-p", "pw"}, "plain"},
      {{"-d", "-n", "bob"}, "passwd"},
      {{"-e", "passwd", "-n", "amy", "-p", "n3w"}, "plain"},
      {{"-e", "username", "-i", "1", "-n", "robert"}, "plain"},
      {{"-e", "privilege", "-n", "amy", "-r", "guest"}, "passwd"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {ACCOUNT_ADMIN_BIN, "-c", config_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto run = run_program(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "account-admin: cannot write the new copy of " + disk(c.first_file) +
                           ": No space left on device\n");
    EXPECT_EQ(read_file(disk("passwd")), kPasswd);
    EXPECT_EQ(read_file(disk("group")), kGroup);
    EXPECT_EQ(read_file(disk("plain")), kPlain);
    EXPECT_EQ(list_dir(disk_),
              (std::vector<std::string>{"filler", "group", "passwd", "passwd.lock", "plain"}));
  }

  // With room again the same add goes through: only the disk was in the way.
  ASSERT_EQ(unlink(disk("filler").c_str()), 0);
  const auto run =
      run_program({ACCOUNT_ADMIN_BIN, "-c", config_, "-a", "-n", "zed", "-r", "admin", "-p", "pw"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(disk("plain")), std::string(kPlain) + "zed:pw:GECOS\n");
  EXPECT_EQ(read_file(disk("group")), "video:x:44:amy,zed\naudio:x:45:amy,bob,zed\n");
}

}  // namespace
