// Saving the variable store over an existing file: kills, full disks,
// planted links and files prepared by other users. The store is saved on a
// small file system mounted in a private mount namespace of this test
// process, so nothing outside it sees the mount.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_var.h"
#include "gtest/gtest.h"
#include "private_mount.h"
#include "screen_mgr.h"
#include "test_files.h"
#include "trace_capture_test_util.h"
#include "unique_fd.h"

namespace {

bool write_whole(const std::string& path, const std::string& text) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool ok = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return fd.close() == 0 && ok;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const char kOldAnswers[] = "# the previous answers\n\":disk\" = \"/dev/sda\"\n";

class VariableSave : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = enter_private_mount_namespace();
    if (!why.empty()) GTEST_SKIP() << "needs a private mount namespace, not available: " << why;
    char pattern[] = "/tmp/kdl-varsave-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    disk_ = dir_ + "/disk";
    ASSERT_EQ(mkdir(disk_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755"), 0)
        << strerror(errno);
    mounted_ = true;
    path_ = disk_ + "/answers";
    ASSERT_TRUE(write_whole(path_, kOldAnswers));
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A value larger than the file system's free room, or just large enough
  // that writing it takes a while.
  void store_value_of(size_t size) { store_.setVar(":big", std::string(size, 'v')); }

  // Fills the file system to the last block.
  void fill() {
    const unique_fd fd(open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'f');
    while (write(fd.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }

  screen_mgr screens_;
  engine_var store_{&screens_};
  std::string dir_, disk_, path_;
  bool mounted_ = false;
};

// A full disk used to leave the saved file cut mid-line, the previous answers
// lost, while the save reported nothing.
TEST_F(VariableSave, FullDiskKeepsThePreviousFile) {
  store_value_of(4096);
  fill();
  stdout_capture log;
  {
    ScopedDebug errors(kTraceError);
    EXPECT_EQ(store_.write(path_), -1);
  }
  const std::string text = log.finish();
  EXPECT_NE(text.find(" -- Unable to open variable file " + path_ + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" -- Variables not saved: cannot write the new copy of " + path_ +
                      ": No space left on device\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_file(path_), kOldAnswers);
  EXPECT_EQ(list_dir(disk_), (std::vector<std::string>{"answers", "filler"}));

  // With room again the same save goes through.
  ASSERT_EQ(unlink((disk_ + "/filler").c_str()), 0);
  EXPECT_EQ(store_.write(path_), 0);
  EXPECT_NE(read_file(path_).find("\":big\" = \"" + std::string(4096, 'v') + "\"\n"),
            std::string::npos);
  EXPECT_EQ(list_dir(disk_), (std::vector<std::string>{"answers"}));
}

// A kill during a save used to leave an empty file: the file was truncated
// before the header's commands ran. Saves killed at many points must leave
// either the previous file or the whole new one.
TEST_F(VariableSave, KilledSaveLeavesTheOldOrTheNewFile) {
  store_value_of(256 * 1024);
  const std::string complete_end = std::string(64, 'v') + "\"\n";
  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(write_whole(path_, kOldAnswers));
    unique_pipe ready;
    ASSERT_TRUE(ready.open(O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ready.read_end.reset();
      // Tell the parent the saves begin, then save until killed.
      (void)!write(ready.write_end.get(), "s", 1);
      for (;;) store_.write(path_);
    }
    ready.write_end.reset();
    char c;
    ASSERT_EQ(read(ready.read_end.get(), &c, 1), 1);
    ready.read_end.reset();
    // Each round kills a little later, across the build, write and rename.
    usleep(static_cast<useconds_t>(round) * 250);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string text = read_file(path_);
    if (text == kOldAnswers) {
      ++old_seen;
    } else {
      ++new_seen;
      ASSERT_EQ(text.rfind("#\n# Install by user: ", 0), 0u);
      ASSERT_GE(text.size(), complete_end.size());
      ASSERT_EQ(text.substr(text.size() - complete_end.size()), complete_end);
    }
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    if (text != kOldAnswers) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // A killed save can leave only its own private new file behind.
    for (const std::string& name : list_dir(disk_)) {
      if (name == "answers") continue;
      EXPECT_EQ(name.rfind(".answers.", 0), 0u) << name;
      const std::string left = disk_ + "/" + name;
      ASSERT_EQ(lstat(left.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      unlink(left.c_str());
    }
  }
  std::printf("killed saves: %d left the old file, %d the new one\n", old_seen, new_seen);
}

// A save followed a symbolic link planted at the target and overwrote the
// file it pointed to (a root-owned one).
TEST_F(VariableSave, PlantedSymbolicLinkIsRefused) {
  const std::string victim = disk_ + "/victim";
  ASSERT_TRUE(write_whole(victim, "not yours\n"));
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  stdout_capture log;
  {
    ScopedDebug errors(kTraceError);
    EXPECT_EQ(store_.write(path_), -1);
  }
  const std::string text = log.finish();
  EXPECT_NE(text.find(" -- Variables not saved: " + path_ +
                      " is a symbolic link; it is not written through\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_file(victim), "not yours\n");
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(list_dir(disk_), (std::vector<std::string>{"answers", "victim"}));
}

// A save kept the owner and mode of a file another user had prepared at the
// target, who could then read the saved passwords.
TEST_F(VariableSave, PreparedFileBecomesOursWithMode0600) {
  const bool can_give_away = chown(path_.c_str(), 65534, 65534) == 0;
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  store_.setVar(":root password", "s3cret");
  ASSERT_EQ(store_.write(path_), 0);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, getegid());
  EXPECT_NE(read_file(path_).find("\":root password\" = \"s3cret\"\n"), std::string::npos);
  if (!can_give_away) std::printf("ownership not tested: this user cannot give a file away\n");
}

}  // namespace
