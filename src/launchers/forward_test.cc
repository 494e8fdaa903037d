// The eight forward builds, run for real from temporary installation trees:
// the launcher lies in the tree, the stand-in tool where the build expects
// its tool, and the launcher is reached directly, through a chain of links
// from another directory and through PATH.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "launcher_test_support.h"

namespace {

using launcher_test::run_program;
using launcher_test::run_result;
using launcher_test::temp_tree;

// One build and where, in a tree whose root is "@", its paths lead when the
// launcher lies in `install_dir`.
struct build {
  const char* target;
  const char* binary;
  const char* tool;
  bool apt_family;
  const char* install_dir;
  const char* tool_path;
  const char* library_path;
  const char* edition_root;
};

const build kBuilds[] = {
    {"forward-countpkglist", FORWARD_COUNTPKGLIST_BIN, "countpkglist", true, "t/e/bin",
     "@/t/common/lib/rpm/countpkglist", "@/t/common/lib/:/usr/lib/lwp", "@/t/e/"},
    {"forward-gensrclist", FORWARD_GENSRCLIST_BIN, "gensrclist", true, "t/e/bin",
     "@/t/common/lib/rpm/gensrclist", "@/t/common/lib/:/usr/lib/lwp", "@/t/e/"},
    {"forward-apt-cache", FORWARD_APT_CACHE_BIN, "apt-cache", true, "t/e/bin",
     "@/t/common/lib/rpm/apt-cache", "@/t/common/lib/:/usr/lib/lwp", "@/t/e/"},
    {"forward-apt-get", FORWARD_APT_GET_BIN, "apt-get", true, "t/e/bin",
     "@/t/common/lib/rpm/apt-get", "@/t/common/lib/:/usr/lib/lwp", "@/t/e/"},
    {"forward-rpm", FORWARD_RPM_BIN, "rpm", false, "t/e/bin", "@/t/e/lib/rpm/rpm",
     "@/t/e/lib/:/usr/lib/lwp", "@/t/e/"},
    {"forward-rpmb", FORWARD_RPMB_BIN, "rpmb", false, "t/e/bin", "@/t/e/lib/rpm/rpmb",
     "@/t/e/lib/:/usr/lib/lwp", "@/t/e/"},
    {"forward-rpm-common", FORWARD_RPM_COMMON_BIN, "rpm", false, "t/common/bin",
     "@/t/common/lib/rpm/rpm", "@/t/common/lib/:/usr/lib/lwp", "@/t/vorn/"},
    {"forward-rpmb-common", FORWARD_RPMB_COMMON_BIN, "rpmb", false, "t/common/bin",
     "@/t/common/lib/rpm/rpmb", "@/t/common/lib/:/usr/lib/lwp", "@/t/vorn/"},
};

const char kCallerLibraryPath[] = "LD_LIBRARY_PATH=/caller/lib";
const char kCallerEditionRoot[] = "KDL_RPM_EDITION_ROOT=/caller/edition";

// A tree for `b`: the launcher as <install_dir>/forward, reachable as
// usr/bin/<tool> -> @/links/hop -> ../opt/<below t>/forward, where opt is a
// link to t; a directory "work" to start from; the stand-in tool unless
// `with_tool` is false.
void make_tree(const temp_tree& tree, const build& b, bool with_tool = true) {
  const std::string install = b.install_dir;
  tree.copy_program(b.binary, install + "/forward");
  tree.make_link("opt", "t");
  tree.make_link("links/hop", "../opt/" + install.substr(2) + "/forward");
  tree.make_link(std::string("usr/bin/") + b.tool, "@/links/hop");
  tree.make_dir("work");
  tree.make_dir("empty");
  tree.make_dir("scratch");
  if (with_tool)
    tree.copy_program(FAKE_TOOL_BIN, tree.expand(b.tool_path).substr(tree.root().size() + 1));
}

// What the stand-in tool prints when started by `b` with `args` (argument
// zero excluded) and `path` as PATH (null: unset).
std::string tool_output(const temp_tree& tree, const build& b, const std::vector<std::string>& args,
                        const char* path) {
  const std::string tool = tree.expand(b.tool_path);
  std::string out = "execfn=" + tool + "\nargv[0]=" + tool + "\n";
  for (size_t i = 0; i < args.size(); ++i) {
    out += "argv[" + std::to_string(i + 1) + "]=" + args[i] + "\n";
  }
  out += path != nullptr ? "PATH=" + std::string(path) + "\n" : "PATH unset\n";
  out += "LD_LIBRARY_PATH=" + tree.expand(b.library_path) + "\n";
  out += "KDL_RPM_EDITION_ROOT=" + tree.expand(b.edition_root) + "\n";
  out += "BRX_CROSS_TARGET_DIR unset\n";
  return out;
}

// The PATH the tool gets from `b` when the caller's is `caller_path`.
std::string tool_path_list(const temp_tree& tree, const build& b, const std::string& caller_path) {
  if (!b.apt_family) return caller_path;
  const std::string tree_dirs = tree.expand("@/t/common/lib/rpm/:@/t/common/bin");
  return caller_path.empty() ? tree_dirs : tree_dirs + ":" + caller_path;
}

std::string debug_lines(const temp_tree& tree, const build& b, const std::string& started,
                        const std::string& caller_path) {
  std::string out = started + ": Actual path = '" + tree.at(b.install_dir) + "/'\n" +
                    "\tActual name = 'forward'\n";
  if (b.apt_family) out += "\texport PATH=" + tool_path_list(tree, b, caller_path) + "\n";
  out += "\texport LD_LIBRARY_PATH=" + tree.expand(b.library_path) + "\n";
  out += "\texport KDL_RPM_EDITION_ROOT=" + tree.expand(b.edition_root) + "\n";
  out += "\tInvoking " + tree.expand(b.tool_path) + "\n";
  return out;
}

TEST(ForwardTest, StartsToolWithTreeEnvironment) {
  // How the launcher is reached: the program to execute, argument zero, the
  // caller's PATH ("@" for the root) and whether the PATH lookup is the
  // exec call's own.
  struct Case {
    const char* how;
    std::string program;
    std::string argv0;
    std::string path;
    bool search_path;
  };
  for (const build& b : kBuilds) {
    temp_tree tree;
    make_tree(tree, b);
    const std::string tool = b.tool;
    const Case cases[] = {
        {"directly", tree.at(b.install_dir) + "/forward", tree.at(b.install_dir) + "/forward",
         "/usr/bin:/bin", false},
        {"through links", "../usr/bin/" + tool, "../usr/bin/" + tool, "/usr/bin:/bin", false},
        {"through PATH", tool, tool, tree.expand("@/empty:@/usr/bin:/usr/bin:/bin"), true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.target) + " " + c.how);
      const std::vector<std::string> args = {"alpha", "--beta=two words", ""};
      std::vector<std::string> argv = {c.argv0};
      argv.insert(argv.end(), args.begin(), args.end());
      const run_result r =
          run_program(c.program, argv, {"PATH=" + c.path, kCallerLibraryPath, kCallerEditionRoot},
                      tree.at("work"), tree.at("scratch"), c.search_path);
      EXPECT_EQ(r.status, 42);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, tool_output(tree, b, args, tool_path_list(tree, b, c.path).c_str()));
    }
  }
}

TEST(ForwardTest, DebugOption) {
  for (const build& b : kBuilds) {
    SCOPED_TRACE(b.target);
    temp_tree tree;
    make_tree(tree, b);
    const std::string started = std::string("../usr/bin/") + b.tool;
    const std::string caller_path = "/usr/bin:/bin";
    const std::vector<std::string> args = {"-vv", "alpha", "-vv", "beta"};
    std::vector<std::string> argv = {started};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_program(started, argv, {"PATH=" + caller_path, kCallerLibraryPath},
                                     tree.at("work"), tree.at("scratch"));
    EXPECT_EQ(r.status, 42);
    const std::string debug = debug_lines(tree, b, started, caller_path);
    EXPECT_EQ(r.err, debug + debug);
    const std::string path = tool_path_list(tree, b, caller_path);
    if (b.apt_family) {
      // Every "-vv" is taken out, and the vector that remains is shown.
      EXPECT_EQ(r.out, "Program arguments: " + tree.expand(b.tool_path) + ", alpha, beta, \n" +
                           tool_output(tree, b, {"alpha", "beta"}, path.c_str()));
    } else {
      // The rpm tools take "-vv" themselves.
      EXPECT_EQ(r.out, tool_output(tree, b, args, path.c_str()));
    }
  }
}

TEST(ForwardTest, CallerWithoutPath) {
  for (const build& b : kBuilds) {
    SCOPED_TRACE(b.target);
    temp_tree tree;
    make_tree(tree, b);
    const std::string launcher = tree.at(b.install_dir) + "/forward";
    // An empty or absent list adds no empty entry (the current directory)
    // behind the tree's directories.
    const run_result empty =
        run_program(launcher, {launcher}, {"PATH="}, tree.at("work"), tree.at("scratch"));
    EXPECT_EQ(empty.status, 42);
    EXPECT_EQ(empty.out, tool_output(tree, b, {}, tool_path_list(tree, b, "").c_str()));
    const run_result absent =
        run_program(launcher, {launcher}, {}, tree.at("work"), tree.at("scratch"));
    EXPECT_EQ(absent.status, 42);
    EXPECT_EQ(
        absent.out,
        tool_output(tree, b, {}, b.apt_family ? tool_path_list(tree, b, "").c_str() : nullptr));
  }
}

TEST(ForwardTest, Failures) {
  struct Case {
    const char* what;
    bool with_tool;
    mode_t tool_mode;
    std::string argv0;  // "@" for the root
    std::vector<std::string> env;
    std::string err;  // "@" for the root, "TOOL" for the tool's path
  };
  for (const build& b : kBuilds) {
    const std::string tool = b.tool;
    const Case cases[] = {
        {"tool missing",
         false,
         0,
         "../usr/bin/" + tool,
         {"PATH=/bin"},
         "../usr/bin/" + tool + ": TOOL: No such file or directory\n"},
        {"tool not executable",
         true,
         0644,
         "../usr/bin/" + tool,
         {"PATH=/bin"},
         "../usr/bin/" + tool + ": TOOL: Permission denied\n"},
        {"not in PATH",
         true,
         0755,
         tool,
         {"PATH=@/empty:/nonexistent"},
         tool + ": Error searching $PATH (@/empty:/nonexistent)\n"},
        {"PATH unset", true, 0755, tool, {}, tool + ": Error searching $PATH ()\n"},
        {"dangling link",
         true,
         0755,
         "@/links/dangling",
         {"PATH=/bin"},
         "@/links/dangling: Error searching $PATH (/bin)\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.target) + " " + c.what);
      temp_tree tree;
      make_tree(tree, b, c.with_tool);
      const std::string tool_path = tree.expand(b.tool_path);
      if (c.with_tool) {
        ASSERT_EQ(chmod(tool_path.c_str(), c.tool_mode), 0);
      }
      tree.make_link("links/dangling", "@/nowhere");
      std::vector<std::string> env;
      for (const std::string& entry : c.env) env.push_back(tree.expand(entry));
      std::string err = tree.expand(c.err);
      if (size_t at = err.find("TOOL"); at != std::string::npos) err.replace(at, 4, tool_path);
      // The launcher file itself is executed; argument zero is what it
      // must find itself by.
      const run_result r =
          run_program(tree.at(b.install_dir) + "/forward", {tree.expand(c.argv0), "x"}, env,
                      tree.at("work"), tree.at("scratch"));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, err);
    }
  }
}

// A started name longer than the message buffer: the launcher still finds
// itself by the whole name, and only the message prefix is cut.
TEST(ForwardTest, LongStartedName) {
  for (const build& b : {kBuilds[3], kBuilds[4]}) {
    SCOPED_TRACE(b.target);
    temp_tree tree;
    make_tree(tree, b, false);
    std::string started;
    while (started.size() < 1500) started += "./";
    started += std::string("../usr/bin/") + b.tool;
    const run_result r = run_program(tree.at(b.install_dir) + "/forward", {started}, {"PATH=/bin"},
                                     tree.at("work"), tree.at("scratch"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, started.substr(0, 1023) + ": " + tree.expand(b.tool_path) +
                         ": No such file or directory\n");
  }
}

}  // namespace
