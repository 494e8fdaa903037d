// locate-self run for real from temporary trees, through links and PATH.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "launcher_test_support.h"

namespace {

using launcher_test::run_program;
using launcher_test::run_result;
using launcher_test::temp_tree;

// The second line locate-self writes to standard error after "Error searching path"; every failure
// case expects it.
const char kLost[] = " ** I'm lost, where am I? **\n";

// The program as t/e/bin/locate-self, linked from usr/local/bin/where
// (absolute) and from links/hop (relative, through the directory link opt).
void make_tree(const temp_tree& tree) {
  tree.copy_program(PROG_BIN, "t/e/bin/locate-self");
  // opt is a directory link to t, so a name through opt only reaches t/e/bin once the directory
  // link is followed as well as the file link.
  tree.make_link("opt", "t");
  tree.make_link("usr/local/bin/where", "@/t/e/bin/locate-self");
  // A relative target is resolved against links/, not the caller's working directory, so from work
  // the hop leads to t/e/bin through opt.
  tree.make_link("links/hop", "../opt/e/bin/locate-self");
  tree.make_dir("work");
  tree.make_dir("scratch");
}

TEST(LocateSelfTest, PrintsRealDirectory) {
  temp_tree tree;
  make_tree(tree);
  struct Case {
    const char* how;
    std::string program;
    std::vector<std::string> argv;
    std::string path;
    bool search_path;
  };
  const Case cases[] = {
      {"directly", tree.at("t/e/bin/locate-self"), {tree.at("t/e/bin/locate-self")}, "/bin", false},
      {"through a link",
       tree.at("usr/local/bin/where"),
       {tree.at("usr/local/bin/where")},
       "/bin",
       false},
      {"through links from elsewhere", "../links/hop", {"../links/hop"}, "/bin", false},
      {"through PATH", "where", {"where"}, "/nonexistent:" + tree.at("usr/local/bin"), true},
      {"with arguments",
       "where",
       {"where", "-vv", "--help", "x y"},
       tree.at("usr/local/bin") + ":/bin",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Every case starts in work with only PATH set; "through PATH" lists /nonexistent first, so a
    // missing PATH entry must be skipped rather than end the search.
    const run_result r = run_program(c.program, c.argv, {"PATH=" + c.path}, tree.at("work"),
                                     tree.at("scratch"), c.search_path);
    EXPECT_EQ(r.status, 0);
    // However the program is reached, the answer is the one real directory, with its trailing
    // slash.
    EXPECT_EQ(r.out, tree.at("t/e/bin/") + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(LocateSelfTest, Lost) {
  temp_tree tree;
  make_tree(tree);
  struct Case {
    const char* what;
    std::string argv0;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"bare name not in PATH", "where", {"PATH=/nonexistent:/bin"}},
      {"PATH unset", "where", {}},
      {"missing file", "../usr/local/bin/none", {"PATH=/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The real file is executed every time; only argument zero is wrong, and it is what the
    // program searches by. "PATH unset" passes an empty environment.
    const run_result r = run_program(tree.at("t/e/bin/locate-self"), {c.argv0}, c.env,
                                     tree.at("work"), tree.at("scratch"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.argv0 + ": Error searching path\n" + kLost);
  }
}

// A directory below `tree`'s root whose absolute name, with its trailing
// slash, is `length` characters long.
std::string dir_of_length(const temp_tree& tree, size_t length) {
  std::string relative;
  // The absolute name is root + "/" + relative + "/", hence the 2. Example: a 20-character root
  // and length 1023 leave 1001, taken as four components of 200 'd' plus a slash (804) and a last
  // one of 197 'e'. Each component stays within 201 characters; `length` must exceed the root's
  // size plus 2.
  size_t left = length - tree.root().size() - 2;
  while (left > 201) {
    relative += std::string(200, 'd') + "/";
    left -= 201;
  }
  relative += std::string(left, 'e');
  tree.make_dir(relative);
  return relative;
}

// The real directory must fit the program's 1024-byte buffer with its
// terminator; a longer one is not printed cut short.
TEST(LocateSelfTest, LongestDirectory) {
  temp_tree tree;
  tree.make_dir("scratch");
  // 1023 characters plus the terminator fill the 1024-byte buffer exactly; 1024 no longer fit.
  for (size_t length : {size_t{1023}, size_t{1024}}) {
    SCOPED_TRACE(length);
    const std::string dir = dir_of_length(tree, length);
    tree.copy_program(PROG_BIN, dir + "/locate-self");
    const std::string program = tree.at(dir) + "/locate-self";
    const run_result r = run_program(program, {program}, {}, tree.root(), tree.at("scratch"));
    if (length == 1023) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, tree.at(dir) + "/\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Only the first 1023 characters of the started name survive in the message prefix, the size
      // of the program's buffer less its terminator.
      EXPECT_EQ(r.err, std::string(program, 0, 1023) + ": Error searching path\n" + kLost);
    }
  }
}

// An answer that cannot be written is not a success.
TEST(LocateSelfTest, UnwritableOutput) {
  temp_tree tree;
  make_tree(tree);
  const std::string program = tree.at("t/e/bin/locate-self");
  // Standard output goes to /dev/full, where the write fails with "No space left on device" once
  // the program flushes.
  const run_result r =
      run_program(program, {program}, {}, tree.root(), tree.at("scratch"), false, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, program + ": standard output: No space left on device\n");
}

}  // namespace
