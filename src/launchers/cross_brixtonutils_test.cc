// cross-brixtonutils run for real from temporary trees: the launcher lies in
// <root>/t/h/x/bin, so its tool is <root>/bin/target-initdconfig, reached by
// the uncleaned path the launcher builds.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "launcher_test_support.h"

namespace {

using launcher_test::run_program;
using launcher_test::run_result;
using launcher_test::temp_tree;

// Four components deep, so the launcher's "../../../../bin" climbs from <root>/t/h/x/bin/ back to
// <root> and lands on <root>/bin/target-initdconfig.
const char kInstallDir[] = "t/h/x/bin";

// The launcher in kInstallDir, reachable as usr/local/bin/brx ->
// @/links/hop -> ../opt/h/x/bin/cross-brixtonutils, where opt is a link to
// t; the stand-in tool unless `with_tool` is false.
void make_tree(const temp_tree& tree, bool with_tool = true) {
  tree.copy_program(PROG_BIN, std::string(kInstallDir) + "/cross-brixtonutils");
  // The opt link makes the chain pass through a linked directory; the launcher resolves it, so its
  // directory is the t path, not opt's.
  tree.make_link("opt", "t");
  tree.make_link("links/hop", "../opt/h/x/bin/cross-brixtonutils");
  tree.make_link("usr/local/bin/brx", "@/links/hop");
  tree.make_dir("work");
  tree.make_dir("scratch");
  if (with_tool) tree.copy_program(FAKE_TOOL_BIN, "bin/target-initdconfig");
}

// Built the same uncleaned way as the launcher's execv path, so it can be compared byte for byte
// with what the tool reports as execfn.
std::string tool_path(const temp_tree& tree) {
  return tree.at(kInstallDir) + "/../../../../bin/target-initdconfig";
}

TEST(CrossBrixtonutilsTest, StartsToolWithTargetDirectory) {
  temp_tree tree;
  make_tree(tree);
  struct Case {
    const char* how;
    std::string program;
    std::string argv0;
    std::string path;
    // When set, the launcher is started by its bare name, and it must then find its own file by
    // searching PATH too.
    bool search_path;
  };
  const Case cases[] = {
      {"directly", tree.at(kInstallDir) + "/cross-brixtonutils",
       tree.at(kInstallDir) + "/cross-brixtonutils", "/usr/bin:/bin", false},
      {"through links", "../usr/local/bin/brx", "../usr/local/bin/brx", "/usr/bin:/bin", false},
      {"through PATH", "brx", "brx", tree.at("usr/local/bin") + ":/usr/bin:/bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const run_result r = run_program(
        c.program, {c.argv0, "--list", "two words", ""},
        {"PATH=" + c.path, "LD_LIBRARY_PATH=/caller/lib", "BRX_CROSS_TARGET_DIR=/caller/target"},
        tree.at("work"), tree.at("scratch"), c.search_path);
    // The launcher's own failures exit 1, so 42 shows that the exec happened and the tool's status
    // came through.
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.err, "");
    // Argument zero and the caller's environment reach the tool unchanged;
    // the target directory is the tree's, not cleaned.
    EXPECT_EQ(r.out, "execfn=" + tool_path(tree) + "\n" + "argv[0]=" + c.argv0 + "\n" +
                         "argv[1]=--list\nargv[2]=two words\nargv[3]=\n" + "PATH=" + c.path + "\n" +
                         "LD_LIBRARY_PATH=/caller/lib\n" + "KDL_RPM_EDITION_ROOT unset\n" +
                         "BRX_CROSS_TARGET_DIR=" + tree.at(kInstallDir) + "/../target\n");
  }
}

TEST(CrossBrixtonutilsTest, Failures) {
  struct Case {
    const char* what;
    bool with_tool;
    mode_t tool_mode;
    std::string argv0;
    std::vector<std::string> env;
    // The tool's path holds the temporary root, so it is filled in per run.
    std::string err;  // "TOOL" for the tool's path
  };
  // With a tool problem, find_real_path succeeds and only execv fails; the message then names
  // argument zero and the tool's path.
  const Case cases[] = {
      {"tool missing",
       false,
       0,
       "../usr/local/bin/brx",
       {"PATH=/bin"},
       "../usr/local/bin/brx: TOOL: No such file or directory\n"},
      {"tool not executable",
       true,
       0644,
       "../usr/local/bin/brx",
       {"PATH=/bin"},
       "../usr/local/bin/brx: TOOL: Permission denied\n"},
      {"not in PATH", true, 0755, "brx", {"PATH=/nonexistent:/bin"}, "brx: Error searching path\n"},
      {"PATH unset", true, 0755, "brx", {}, "brx: Error searching path\n"},
      {"missing file",
       true,
       0755,
       "../usr/local/bin/none",
       {"PATH=/bin"},
       "../usr/local/bin/none: Error searching path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_tree tree;
    make_tree(tree, c.with_tool);
    if (c.with_tool) {
      // Mode 0644 leaves the file in place but makes execv fail with EACCES.
      ASSERT_EQ(chmod(tree.at("bin/target-initdconfig").c_str(), c.tool_mode), 0);
    }
    std::string err = c.err;
    if (size_t at = err.find("TOOL"); at != std::string::npos) err.replace(at, 4, tool_path(tree));
    // The launcher is started by its full path, yet it resolves argument zero; that is why the
    // missing-file case fails even though the launcher exists.
    const run_result r = run_program(tree.at(kInstallDir) + "/cross-brixtonutils", {c.argv0, "x"},
                                     c.env, tree.at("work"), tree.at("scratch"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

}  // namespace
