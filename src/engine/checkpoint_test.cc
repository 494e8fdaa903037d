// The checkpoint's file format and its use by a state manager: what is
// written comes back whole, and a damaged file is refused whole.
#include "checkpoint.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint_format.h"
#include "fifo_release.h"
#include "gtest/gtest.h"
#include "state_mgr.h"
#include "test_files.h"
#include "trace.h"
#include "trace_capture_test_util.h"
#include "unique_fd.h"

namespace {

// A state with every kind of record, and bytes that need no escaping.
void fill(state_mgr* state) {
  screen_mgr* screens = state->screen();
  screens->addScreen("welcome.cgi");
  screens->addScreen("sys tem.cgi");
  screens->addScreen("net\nwork.cgi");
  screens->setExit("finish.cgi");
  screens->getNext();
  screens->setScreenID("welcome");
  screens->getNext();
  screens->setScreenID("system");
  engine_var* vars = state->variable();
  vars->replaceVar("system:hostname", "gate-7");
  vars->replaceVar("system:motd", std::string("line 1\nline \"2\" 3:4 \0 end", 24));
  vars->replaceVar("system:rootpw", "s3cret&more");
  vars->markSecret("system:rootpw");
  vars->putVar("install:job", "3");  // a screen's own, not a form's
}

std::string state_text(state_mgr* state) {
  return encode_checkpoint(state->screen()->takeSnapshot(), state->variable()->takeSnapshot());
}

// Decodes `text` into `state`; false (with a failure) when it does not decode.
bool restore(const std::string& text, state_mgr* state) {
  screen_mgr::snapshot screens;
  engine_var::snapshot vars;
  std::string error;
  bool ok = decode_checkpoint(text, &screens, &vars, &error);
  EXPECT_TRUE(ok) << error;
  if (!ok) return false;
  state->screen()->restoreSnapshot(screens);
  state->variable()->restoreSnapshot(vars);
  return true;
}

TEST(CheckpointFormat, RoundTripKeepsEveryScreenVariableAndPosition) {
  state_mgr original;
  fill(&original);
  std::string text = state_text(&original);
  state_mgr restored;
  ASSERT_TRUE(restore(text, &restored));

  EXPECT_EQ(state_text(&restored), text);
  EXPECT_NE(text.find("\nclient-set 11:install:job\n"), std::string::npos) << text;
  EXPECT_EQ(restored.screen()->getStatus(),
            "welcome.cgi (welcome)\n* sys tem.cgi (system)\nnet\nwork.cgi ()\nfinish.cgi ()\n");
  EXPECT_EQ(restored.variable()->getVar("system:motd"),
            std::string("line 1\nline \"2\" 3:4 \0 end", 24));
  EXPECT_TRUE(restored.variable()->isSecret("system:rootpw"));
  // The positions go on working: next, the insertion point, the finish.
  restored.screen()->addNext("after.cgi");
  EXPECT_STREQ(restored.screen()->getNext(), "net\nwork.cgi");
  EXPECT_STREQ(restored.screen()->getNext(), "after.cgi");
  EXPECT_STREQ(restored.screen()->getNext(), "finish.cgi");
  EXPECT_TRUE(restored.screen()->isExit());
}

TEST(CheckpointFormat, ScreensBehindTheFinishScreenAndItsPositionComeBack) {
  state_mgr original;
  original.screen()->addScreen("a.cgi");
  original.screen()->setExit("finish.cgi");
  original.screen()->getNext();
  original.screen()->getNext();  // the finish screen
  original.screen()->insertNext("late.cgi");
  std::string text = state_text(&original);
  state_mgr restored;
  ASSERT_TRUE(restore(text, &restored));
  EXPECT_EQ(state_text(&restored), text);
  EXPECT_TRUE(restored.screen()->isExit());
  EXPECT_STREQ(restored.screen()->getNext(), "late.cgi");
}

TEST(CheckpointFormat, DamagedTextIsRefusedWithItsReason) {
  state_mgr original;
  fill(&original);
  const std::string good = state_text(&original);
  std::string flipped = good;
  flipped[good.find("gate-7")] = 'G';
  // Whole and with a matching hash, but pointing past its screens.
  screen_mgr::snapshot one_screen;
  one_screen.list.emplace_back("a.cgi", "");
  one_screen.current = 1;
  std::string bad_position = encode_checkpoint(one_screen, engine_var::snapshot());
  // A record whose length runs past the end of the records.
  std::string long_field = good;
  long_field.replace(long_field.find("var 15:system:hostname"), 6, "var 99");
  struct damage {
    const char* name;
    std::string text;
    const char* reason;
  };
  const std::vector<damage> cases = {
      {"empty", "", "not an engine checkpoint"},
      {"another file", "#\n# Install by user: root\n", "not an engine checkpoint"},
      {"another version", "KDL engine checkpoint 2\nlist 1:a 0:\n", "version \"2\""},
      {"cut in the middle", good.substr(0, good.size() / 2), "incomplete"},
      {"cut before the last byte", good.substr(0, good.size() - 1), "incomplete"},
      {"one byte changed", flipped, "check sum"},
      {"position out of the list", bad_position, "positions do not fit"},
      {"field longer than the file", long_field, "check sum"},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    screen_mgr::snapshot screens;
    engine_var::snapshot vars;
    std::string error;
    EXPECT_FALSE(decode_checkpoint(c.text, &screens, &vars, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

class CheckpointFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdl-checkpoint-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/engine.checkpoint";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
};

// The module keeps one state manager; each test hands it its own and the
// last one stays registered, so every test ends its use before the next.
TEST_F(CheckpointFile, SavedPrivatelyOnChangeAndRestoredAtStart) {
  state_mgr first;
  checkpoint_start(path_, &first);
  EXPECT_FALSE(std::filesystem::exists(path_));
  fill(&first);
  checkpoint_save();
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string written = read_file(path_);
  EXPECT_EQ(written, state_text(&first));

  // Unchanged state: the file is not written again.
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  checkpoint_save();
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0400u);
  // Nothing but the checkpoint is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);

  state_mgr second;
  checkpoint_start(path_, &second);
  EXPECT_EQ(state_text(&second), written);
  checkpoint_start(dir_ + "/unused", nullptr);
}

TEST_F(CheckpointFile, TruncatedFileIsSetAsideAndTheStateStaysFresh) {
  {
    state_mgr writer;
    checkpoint_start(path_, &writer);
    fill(&writer);
    checkpoint_save();
  }
  std::string written = read_file(path_);
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << written.substr(0, 100);
  std::ofstream(path_ + ".refused", std::ios::binary) << "an older refused one";

  state_mgr fresh;
  checkpoint_start(path_, &fresh);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(read_file(path_ + ".refused"), "an older refused one");
  EXPECT_EQ(read_file(path_ + ".refused.1"), written.substr(0, 100));
  EXPECT_EQ(fresh.screen()->getStatus(), "(none)\n");
  EXPECT_EQ(fresh.variable()->findVar(""), "version\n");

  // The next change writes a new checkpoint.
  fresh.screen()->addScreen("welcome.cgi");
  checkpoint_save();
  screen_mgr::snapshot screens;
  engine_var::snapshot vars;
  std::string error;
  EXPECT_TRUE(decode_checkpoint(read_file(path_), &screens, &vars, &error)) << error;
  ASSERT_EQ(screens.list.size(), 1u);
  checkpoint_start(dir_ + "/unused", nullptr);
}

// A FIFO at the checkpoint path held the engine at start for good, with its
// socket already open, so every client waited too.
TEST_F(CheckpointFile, OddFileAtThePathIsSetAsideWithoutBlocking) {
  state_mgr writer;
  checkpoint_start(path_, &writer);
  fill(&writer);
  checkpoint_save();
  const std::string good = dir_ + "/good";
  std::filesystem::rename(path_, good);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
    mode_t kind;  // of what lies at "<path>.refused" afterwards
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file", S_IFIFO},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "it is a directory, not a regular file", S_IFDIR},
      {"a link to a whole checkpoint",
       [&good](const std::string& p) { ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0); },
       "it is a symbolic link, which is not followed", S_IFLNK},
      {"a file beyond the limit",
       [](const std::string& p) {
         unique_fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(ftruncate(fd.get(), (256 << 20) + 1), 0);  // sparse: costs no disk
       },
       "it is larger than 256 MiB", S_IFREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(path_);
    state_mgr fresh;
    std::string log;
    EXPECT_TRUE(returns_without_fifo_writer(path_, [&] {
      trace_capture capture(kTraceError);
      checkpoint_start(path_, &fresh);
      log = capture.stop();
    }));
    EXPECT_NE(log.find(" -- Checkpoint " + path_ + " refused: " + c.reason + ". Set aside as " +
                       path_ + ".refused; starting fresh.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(fresh.screen()->getStatus(), "(none)\n");
    struct stat info;
    ASSERT_EQ(lstat((path_ + ".refused").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, c.kind);
    std::filesystem::remove_all(path_ + ".refused");
  }
  EXPECT_EQ(read_file(good), state_text(&writer));
  checkpoint_start(dir_ + "/unused", nullptr);
}

// A checkpoint write killed halfway left its private copy, with every
// password in it, beside the checkpoint for good: 20 of them after 60 kills.
TEST_F(CheckpointFile, CopiesLeftByKilledWritesAreRemovedAtStart) {
  // What a killed write leaves: made the way a write makes its copy.
  std::vector<std::string> abandoned;
  for (int i = 0; i < 3; ++i) {
    std::string name = dir_ + "/.engine.checkpoint.XXXXXX";
    unique_fd fd(mkostemp(name.data(), O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), "KDL engine", 10), 10);
    abandoned.push_back(name);
  }
  // Names and files that are not such copies stay.
  const std::string other = dir_ + "/notes";
  std::ofstream(other) << "kept\n";
  std::vector<std::string> kept;
  auto keep_file = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir_ + "/" + name) << "kept\n";
    ASSERT_EQ(chmod((dir_ + "/" + name).c_str(), mode), 0);
    kept.push_back(name);
  };
  keep_file(".engine.checkpoint.abc12", 0600);    // five characters
  keep_file(".engine.checkpoint.abc1234", 0600);  // seven
  keep_file(".engine.checkpoint.ab-123", 0600);   // not a letter or digit
  keep_file("engine.checkpoint.abc123", 0600);    // no leading dot
  keep_file(".engine.checkpointxabc123", 0600);   // no dot before the six
  keep_file(".other.checkpoint.abc123", 0600);    // another file's copy
  keep_file(".engine.checkpoint.Shared", 0644);   // wider rights than a copy has
  ASSERT_EQ(symlink(other.c_str(), (dir_ + "/.engine.checkpoint.Link01").c_str()), 0);
  kept.push_back(".engine.checkpoint.Link01");
  ASSERT_EQ(mkdir((dir_ + "/.engine.checkpoint.Dir001").c_str(), 0700), 0);
  kept.push_back(".engine.checkpoint.Dir001");
  if (geteuid() == 0) {
    keep_file(".engine.checkpoint.Theirs", 0600);  // another user's
    ASSERT_EQ(chown((dir_ + "/.engine.checkpoint.Theirs").c_str(), 65534, 65534), 0);
  }

  state_mgr fresh;
  trace_capture capture(kTraceError);
  checkpoint_start(path_, &fresh);
  const std::string log = capture.stop();
  for (const std::string& name : abandoned) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name))) << name;
    EXPECT_NE(log.find(" -- Checkpoint " + path_ + ": removed " + name +
                       ", left by a write that did not finish.\n"),
              std::string::npos)
        << log;
  }
  for (const std::string& name : kept)
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir_ + "/" + name)))
        << name;
  EXPECT_EQ(read_file(other), "kept\n");
  EXPECT_NE(log.find("Checkpoint " + path_ + " does not exist yet"), std::string::npos) << log;
  checkpoint_start(dir_ + "/unused", nullptr);
}

}  // namespace
