// Saving and loading the variable store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_var.h"
#include "fifo_release.h"
#include "gtest/gtest.h"
#include "screen_mgr.h"
#include "test_files.h"
#include "trace.h"
#include "trace_capture_test_util.h"
#include "unique_fd.h"

namespace {

// Each test gets its own new folder under /tmp, with path_ naming a file inside it. The global
// debug level is saved and set to zero, and TearDown puts it back so later tests see it unchanged.
class VariableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal. The name it returns lives in that array, which is why it is copied into dir_
    // here.
    char pattern[] = "/tmp/kdl-varfile-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/answers";
    saved_debug_ = debug;
    debug = 0;  // keep the trace quiet
  }
  void TearDown() override {
    debug = saved_debug_;
    // remove_all also clears whatever FIFO, folder, link or sparse file a test created inside the
    // folder.
    std::filesystem::remove_all(dir_);
  }

  std::string contents() const { return read_file(path_); }
  // The temporary stream opens path_ in binary mode, truncating it, and closes at the end of the
  // statement. The file is therefore complete before the next line reads it.
  void write_file(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

  // The file less its two header lines (user and time).
  std::string body() const {
    // The first two header lines hold a uid and a time that differ on every run. Keeping only the
    // text from the newline before "#\n# Global Data" onward makes the rest comparable byte for
    // byte.
    std::string text = contents();
    size_t at = text.find("\n\n#\n# Global Data");
    // When the section is missing, the whole text is returned, so a failing comparison shows
    // everything that was written.
    return at == std::string::npos ? text : text.substr(at + 1);
  }

  std::string dir_;
  std::string path_;
  int saved_debug_ = 0;
};

// Sections come out in this order: global names (those starting ":"), then each listed screen in
// listing order, then names without a colon, then form keys that match no screen id, then names
// set through putVar.
TEST_F(VariableFile, LayoutWithHeaderGlobalSectionAndScreens) {
  screen_mgr screens;
  engine_var store(&screens);
  screens.addScreen("welcome.cgi");
  screens.addScreen("net.cgi");
  screens.addScreen("bare.cgi");
  // getNext moves to the next listed screen, and setScreenID names it. Only welcome and net get
  // ids, so bare.cgi is written with an empty id and no variables.
  screens.getNext();
  screens.setScreenID("welcome");
  screens.getNext();
  screens.setScreenID("net");
  store.setVar(":lang", "de");
  store.setVar("welcome:name", "Ada");
  store.setVar("net:dhcp:type=checkbox", "on");
  store.setVar("net:go:type=submit", "Next");
  store.setVar("net:mode:type=radio", "static");
  store.setVar("other:x", "a form not shown yet");
  store.setVar("disk", "/dev/sda");
  store.putVar("net:job", "3");
  // The expected file shows "dhcp", not the earlier "static", under net's section. Marked names
  // lose their ":type=" suffix when written, and the submit button is not written at all.
  store.putVar("net:mode", "dhcp");  // a radio group's: a field's answer still

  ASSERT_EQ(store.write(path_), 0);
  std::string text = contents();
  EXPECT_EQ(text.rfind("#\n# Install by user: uid=", 0), 0u) << text;
  EXPECT_NE(text.find("\n#              on: "), std::string::npos);
  EXPECT_EQ(body(),
            "\n#\n# Global Data\n#\n"
            "\":lang\" = \"de\"\n"
            "\n#\n# File: welcome.cgi\n# id:   welcome\n#\n"
            "\"welcome:name\" = \"Ada\"\n"
            "\n#\n# File: net.cgi\n# id:   net\n#\n"
            "\"net:dhcp\" = \"on\"\n"
            "\"net:mode\" = \"dhcp\"\n"
            "\n#\n# File: bare.cgi\n# id:   \n#\n"
            "\n#\n# No form\n#\n"
            "\"disk\" = \"/dev/sda\"\n"
            "\n#\n# Form: other\n#\n"
            "\"other:x\" = \"a form not shown yet\"\n"
            "\n#\n# Set by a screen, not a form field\n#\n"
            "\"net:job\" = \"3\"\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared: the saved answers must be readable and writable by
  // their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save wrote only the variables of screens already shown: on a fresh
// engine, a load followed by a save wrote the headers and nothing else.
TEST_F(VariableFile, LoadThenSaveKeepsTheAnswersOfScreensNotShownYet) {
  // The input mixes a global name, screen-keyed names, an escaped value, an empty value and a name
  // without a colon.
  const std::string answers =
      "\":lang\" = \"de\"\n"
      "\"system:hostname\" = \"gate-7\"\n\"system:ssh\" = \"on\"\n"
      "\"system:motd\" = escaped \"two\\nlines\"\n"
      "\"network:mode\" = \"static\"\n\"network:dns\" = \"\"\n"
      "\"install:job\" = \"3\"\n\"plain\" = \"no form key\"\n";
  write_file(answers);
  // No screen has an id yet, so every "screen:" name falls into a "Form: <key>" section of the
  // saved file.
  screen_mgr screens;  // listed, none shown: no screen has an id yet
  screens.addScreen("welcome.cgi");
  screens.addScreen("system.cgi");
  screens.addScreen("network.cgi");
  engine_var store(&screens);
  ASSERT_EQ(store.read(path_), 0);
  const std::string again = dir_ + "/again";
  ASSERT_EQ(store.write(again), 0);

  // This store has no screen manager. Comparing whole variable maps through snapshots checks that
  // nothing was lost or changed in the round trip.
  engine_var back;
  ASSERT_EQ(back.read(again), 0);
  EXPECT_EQ(back.takeSnapshot().variables, store.takeSnapshot().variables);
  EXPECT_EQ(back.getVar("system:motd"), "two\nlines");
  EXPECT_TRUE(back.exists("network:dns"));
  const std::string saved = read_file(again);
  EXPECT_NE(saved.find("\n#\n# Form: system\n#\n\"system:hostname\" = \"gate-7\"\n"),
            std::string::npos)
      << saved;
  // The built-in "version" variable is present in both stores but is not written to the file.
  EXPECT_EQ(saved.find("version"), std::string::npos) << saved;
}

TEST_F(VariableFile, LoadReplacesValuesAndKeepsOthers) {
  // Comment lines are skipped even after leading blanks and even when they hold a quoted pair. A
  // lone quoted name loads as an empty value. Lines without quotes and empty names are dropped.
  // Text after the closing quote is ignored, and a value whose closing quote never comes is
  // dropped.
  write_file(
      "# a comment \"x\" = \"y\"\n"
      "   # a comment after blanks \"c\" = \"d\"\n"
      "\"a\" = \"1\"\n"
      "\"only name\"\n"
      "no quotes at all\n"
      "\"\" = \"empty name\"\n"
      "\"spaced\" = \"two words\" trailing text\n"
      "\"unterminated\" = \"last");
  engine_var store;
  store.setVar("a", "old");
  store.setVar("kept", "yes");
  ASSERT_EQ(store.read(path_), 0);
  // A load replaces values instead of appending them as setVar does, so a second load still leaves
  // "a" = "1" and not "1&1".
  ASSERT_EQ(store.read(path_), 0);  // loading twice doubles nothing
  EXPECT_EQ(store.getVar("a"), "1");
  EXPECT_TRUE(store.exists("only name"));
  EXPECT_EQ(store.getVar("only name"), "");
  EXPECT_EQ(store.getVar("spaced"), "two words");
  EXPECT_EQ(store.getVar("kept"), "yes");
  EXPECT_FALSE(store.exists("x"));
  EXPECT_FALSE(store.exists("c"));
  EXPECT_FALSE(store.exists(""));
  EXPECT_FALSE(store.exists("unterminated"));
}

// When the store already holds the marked name, the file's plain name is loaded under the marked
// one, and no plain entry is created.
TEST_F(VariableFile, PlainNameFromFileMovesToTheMarkedName) {
  write_file("\"net:dhcp\" = \"on\"\n");
  engine_var store;
  store.setVar("net:dhcp:type=checkbox", "");
  ASSERT_EQ(store.read(path_), 0);
  EXPECT_EQ(store.getVar("net:dhcp:type=checkbox"), "on");
  EXPECT_FALSE(store.exists("net:dhcp"));
}

// A value holding a double quote or a line feed (a text area's line breaks)
// used to be written as is and load back cut short or split into a bogus
// variable; it is written escaped and loads back whole.
TEST_F(VariableFile, QuotesAndLineFeedsInValuesAreEscaped) {
  engine_var store;
  store.setVar(":quote", "say \"hi\"");
  store.setVar(":lines", "one\ntwo\n");
  store.setVar(":slash", "C:\\dir \"x\"\\n");
  store.setVar(":fine", "back\\slash\tand tab \xc3\xa9");
  store.setVar(":name\"quoted", "dropped");
  ASSERT_EQ(store.write(path_), 0);
  // A value is written with the escaped mark only when it holds a double quote or a line feed.
  // Backslashes and tabs alone leave it plain, as ":fine" shows. Inside an escaped value each
  // backslash is doubled, so ":slash" becomes C:\\dir \"x\"\\n. The name holding a quote is not
  // written.
  EXPECT_EQ(body(),
            "\n#\n# Global Data\n#\n"
            "\":fine\" = \"back\\slash\tand tab \xc3\xa9\"\n"
            "\":lines\" = escaped \"one\\ntwo\\n\"\n"
            "\":quote\" = escaped \"say \\\"hi\\\"\"\n"
            "\":slash\" = escaped \"C:\\\\dir \\\"x\\\"\\\\n\"\n");

  engine_var fresh;
  ASSERT_EQ(fresh.read(path_), 0);
  EXPECT_EQ(fresh.getVar(":fine"), "back\\slash\tand tab \xc3\xa9");
  EXPECT_EQ(fresh.getVar(":quote"), "say \"hi\"");
  EXPECT_EQ(fresh.getVar(":lines"), "one\ntwo\n");
  EXPECT_EQ(fresh.getVar(":slash"), "C:\\dir \"x\"\\n");
  // The line feed inside ":lines" did not split the line, so no variable named "two" appears.
  EXPECT_FALSE(fresh.exists("two"));
  EXPECT_FALSE(fresh.exists(":name\"quoted"));
}

// Files written before escaped lines existed load as they always did: a
// backslash is an ordinary character, and only the mark makes a line escaped.
TEST_F(VariableFile, OldFilesLoadUnchanged) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"\"a\" = \"C:\\new\\dir\"\n", "a", "C:\\new\\dir"},
      {"\"a\" = \"x\\\"\n", "a", "x\\"},
      {"\"a\" = \"x\"y\"\n", "a", "x"},
      {"\"a\"=\"tab\there\"\n", "a", "tab\there"},
      {"\"a\" = escaped \"x\\ny\"\n", "a", "x\ny"},
      {"\"a\"=escaped\"\\\\\\q\"\n", "a", "\\\\q"},
      {"\"a\" = escape \"x\\ny\"\n", "a", "x\\ny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(c.line);
    engine_var store;
    ASSERT_EQ(store.read(path_), 0);
    EXPECT_EQ(store.getVar(c.name), c.value);
  }
}

TEST_F(VariableFile, FilesThatCannotBeOpened) {
  engine_var store;
  // A save into a folder that does not exist fails with -1, as does a load of a missing file.
  // Neither changes the store.
  EXPECT_EQ(store.write(dir_ + "/missing/dir/file"), -1);
  EXPECT_EQ(store.read(dir_ + "/missing"), -1);
  EXPECT_EQ(store.getVar("version"), "KDL 1.0");
}

// A load of a FIFO blocked the engine's main thread, and a load of a folder
// answered success; only a regular file within the limit is read now.
TEST_F(VariableFile, LoadOfAnythingButARegularFileIsRefusedAtOnce) {
  // This regular file is loaded at the end to show that refusing the odd paths did not stop
  // ordinary loads.
  write_file("\"system:hostname\" = \"from-file\"\n");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file"},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "it is a directory, not a regular file"},
      {"a link to a good file",
       [this](const std::string& p) { ASSERT_EQ(symlink(path_.c_str(), p.c_str()), 0); },
       "it is a symbolic link, which is not followed"},
      {"a file beyond the limit",
       [](const std::string& p) {
         unique_fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         const std::string line = "\"system:hostname\" = \"too-big\"\n";
         ASSERT_EQ(write(fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
         // The file's length becomes one byte past 256 MiB, the smallest size that is refused.
         ASSERT_EQ(ftruncate(fd.get(), (256 << 20) + 1), 0);  // sparse: costs no disk
       },
       "it is larger than 256 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string odd = dir_ + "/odd";
    c.make(odd);
    engine_var store;
    // A value set beforehand shows that a refused load leaves the store untouched.
    store.replaceVar("system:hostname", "kept");
    int result = 0;
    std::string log;
    // The load runs inside returns_without_fifo_writer, which must report true for every case, the
    // FIFO included.
    EXPECT_TRUE(returns_without_fifo_writer(odd, [&] {
      trace_capture capture(kTraceError);
      result = store.read(odd);
      log = capture.stop();
    }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(store.getVar("system:hostname"), "kept");
    // Each refusal is expected to log two lines: the general "Unable to open" line and one that
    // gives the reason.
    EXPECT_NE(log.find(" -- Unable to open variable file " + odd + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" -- Variables not loaded from " + odd + ": " + c.reason + "\n"),
              std::string::npos)
        << log;
    // The odd path is removed so that the next case can create its own kind of file under the same
    // name.
    std::filesystem::remove_all(odd);
  }
  engine_var store;
  ASSERT_EQ(store.read(path_), 0);
  EXPECT_EQ(store.getVar("system:hostname"), "from-file");
}

}  // namespace
