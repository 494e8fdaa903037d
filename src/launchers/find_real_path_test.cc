#include "find_real_path.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "launcher_test_support.h"

namespace {

using launcher_test::temp_tree;

std::string cleaned(std::string path) {
  remove_relative_paths(path.data());
  return path.c_str();
}

TEST(RemoveRelativePathsTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/a//b", "/a/b"},
      {"/a///b////c", "/a/b/c"},
      {"//a", "//a"},
      {"///a", "//a"},
      {"////a", "//a"},
      {"/a/./b", "/a/b"},
      {"/a/././b", "/a/b"},
      {"/./a", "/a"},
      {"/a/b/../d", "/a/d"},
      {"/x/y/../../z", "/z"},
      {"/a/b/c/../../d", "/a/d"},
      {"/a//./../b", "/b"},
      {"/a/./", "/a/"},
      {"/a/../", "/"},
      // Nothing after the dots: left alone.
      {"/a/b/..", "/a/b/.."},
      {"/a/.", "/a/."},
      // Names that only begin with dots are names.
      {"/a/.b/..e/d", "/a/.b/..e/d"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..x/../b", "/a/b"},
      // Climbing above the root stays at the root.
      {"/../b", "/b"},
      {"/a/../../b", "/b"},
      {"/../../b/../c", "/c"},
      {"//../a", "/a"},
      {"/..", "/.."},
      // Colon-separated lists: every element is cleaned.
      {"/t/e/bin/../../common/lib/:/usr/lib/lwp", "/t/common/lib/:/usr/lib/lwp"},
      {"/t/e/bin/../../common/lib/rpm/:", "/t/common/lib/rpm/:"},
      {"/a/./b:/c//d/../e", "/a/b:/c/e"},
      // Relative input: a dot-dot with nothing known above it stays.
      {"a/../b", "a/../b"},
      {"a/b/../c", "a/c"},
      {"", ""},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleaned(c.in), c.out);
  }
}

TEST(RemoveRelativePathsTest, IgnoresNull) { remove_relative_paths(nullptr); }

// Changes the working directory for one scope.
class cwd_guard {
 public:
  explicit cwd_guard(const std::string& dir) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) != nullptr) saved_ = buffer;
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~cwd_guard() {
    if (!saved_.empty()) {
      EXPECT_EQ(chdir(saved_.c_str()), 0);
    }
  }
  cwd_guard(const cwd_guard&) = delete;
  cwd_guard& operator=(const cwd_guard&) = delete;

 private:
  std::string saved_;
};

class FindRealPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write_file("opt/t/e/bin/forward", "", 0755);
    tree_.make_link("opt/t/e/bin/apt-get", "forward");
    tree_.make_link("usr/bin/apt-get", "@/opt/t/e/bin/forward");
    tree_.make_dir("usr/nothing");
    tree_.write_file("a/lib/x", "", 0644);
    tree_.make_link("a/b/l", "../lib/x");
    tree_.write_file("z/tool", "", 0755);
    tree_.make_link("a/l", "@/z");
    tree_.make_link("a/ls", "@/z/");
    tree_.make_link("z/up", "..");
    // A chain: relative, relative climbing, absolute, absolute again.
    tree_.make_link("chain/one", "two");
    tree_.make_link("chain/two", "../chain2/three");
    tree_.make_link("chain2/three", "@/usr/bin/apt-get");
    // A linked directory above a relative link that climbs.
    tree_.make_link("pl", "@/deep/p");
    tree_.make_link("deep/p/q/link", "../r/f");
    tree_.write_file("deep/p/r/f", "", 0644);
    tree_.make_link("cycle/a", "b");
    tree_.make_link("cycle/b", "a");
    tree_.make_link("self", "self");
    tree_.make_link("dangling", "@/nowhere");
    tree_.make_dir("bin1/apt-get");
    tree_.write_file("bin2/apt-get", "", 0755);
    tree_.make_dir("fifo");
    ASSERT_EQ(mkfifo(tree_.at("fifo/apt-get").c_str(), 0600), 0);
    // n/0 -> n/1 -> ... -> n/40 -> n/file: 41 links from n/0, 40 from n/1.
    tree_.write_file("n/file", "", 0644);
    for (int i = 0; i <= FIND_REAL_PATH_MAX_LINKS; ++i) {
      const std::string next =
          i == FIND_REAL_PATH_MAX_LINKS ? std::string("file") : std::to_string(i + 1);
      tree_.make_link("n/" + std::to_string(i), next);
    }
    // A link whose text fits the link buffer, but not once joined to its
    // directory.
    std::string long_text;
    while (long_text.size() < FIND_REAL_PATH_BUFFER_SIZE - 8) long_text += "x/";
    tree_.make_link("long", long_text + "x");
  }

  temp_tree tree_;
};

TEST_F(FindRealPathTest, ResolvesTable) {
  struct Case {
    const char* filename;
    const char* pathlist;  // "@" stands for the tree's root
    const char* cwd;       // relative to the root
    int rc;
    const char* dir;  // expected realpath, "@" for the root
    const char* name;
    int error;  // expected errno when rc is -1
  };
  const Case cases[] = {
      {"@/opt/t/e/bin/forward", "", "", 0, "@/opt/t/e/bin/", "forward", 0},
      {"@/usr/bin/apt-get", "", "", 0, "@/opt/t/e/bin/", "forward", 0},
      {"@/chain/one", "", "", 0, "@/opt/t/e/bin/", "forward", 0},
      {"@/a/b/l", "", "", 0, "@/a/lib/", "x", 0},
      {"@/a/l/tool", "", "", 0, "@/z/", "tool", 0},
      {"@/a/ls/tool", "", "", 0, "@/z/", "tool", 0},
      {"@/z/up/z/tool", "", "", 0, "@/z/", "tool", 0},
      {"@/pl/q/link", "", "", 0, "@/deep/p/r/", "f", 0},
      // Dot-dot is settled on the name as written, before its parent is
      // resolved: @/pl/.. is @, not @/deep.
      {"@/pl/../z/tool", "", "", 0, "@/z/", "tool", 0},
      {"@/opt/t/e/bin/../../../../z/./tool", "", "", 0, "@/z/", "tool", 0},
      {"/@/z//tool", "", "", 0, "@/z/", "tool", 0},
      {"/../..@/z/tool", "", "", 0, "@/z/", "tool", 0},
      {"@/n/1", "", "", 0, "@/n/", "file", 0},
      // Relative names with a slash are taken against the current directory.
      {"bin/apt-get", "", "usr", 0, "@/opt/t/e/bin/", "forward", 0},
      {"./bin/../bin/apt-get", "", "usr", 0, "@/opt/t/e/bin/", "forward", 0},
      {"../a/l/tool", "", "usr", 0, "@/z/", "tool", 0},
      // The search list.
      {"apt-get", "@/usr/nothing:@/opt/t/e/bin", "", 0, "@/opt/t/e/bin/", "forward", 0},
      {"apt-get", "@/bin1:@/bin2", "", 0, "@/bin2/", "apt-get", 0},
      {"apt-get", "@/fifo:@/bin2", "", 0, "@/bin2/", "apt-get", 0},
      {"apt-get", "@/usr/nothing::@/usr/bin", "", 0, "@/opt/t/e/bin/", "forward", 0},
      {"apt-get", ".", "bin2", 0, "@/bin2/", "apt-get", 0},
      {"apt-get", "/nonexistent:.:@/usr/bin", "bin2", 0, "@/bin2/", "apt-get", 0},
      {"apt-get", "nothing:bin", "usr", 0, "@/opt/t/e/bin/", "forward", 0},
      {"apt-get", "@/usr/bin/", "", 0, "@/opt/t/e/bin/", "forward", 0},
      {"apt-get", "@/usr/nothing", "", 1, "", "", 0},
      {"apt-get", "@/bin1:@/fifo", "", 1, "", "", 0},
      {"apt-get", "", "", 1, "", "", 0},
      {"", "@/bin2", "", 1, "", "", 0},
      // Found by the search, but its target is missing.
      {"dangling", "@", "", -1, "", "", ENOENT},
      {"@/dangling", "", "", -1, "", "", ENOENT},
      {"@/missing", "", "", -1, "", "", ENOENT},
      {"@/missing/../z/tool", "", "", 0, "@/z/", "tool", 0},
      {"@/cycle/a", "", "", -1, "", "", ELOOP},
      {"@/self", "", "", -1, "", "", ELOOP},
      {"@/n/0", "", "", -1, "", "", ELOOP},
      {"@/long", "", "", -1, "", "", ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    const std::string filename = tree_.expand(c.filename);
    const std::string pathlist = tree_.expand(c.pathlist);
    SCOPED_TRACE(filename + " in [" + pathlist + "] from " + c.cwd);
    cwd_guard cwd(tree_.at(c.cwd));
    char realpath[FIND_REAL_PATH_BUFFER_SIZE] = "garbage";
    char realname[FIND_REAL_PATH_BUFFER_SIZE] = "garbage";
    errno = 0;
    const int rc = find_real_path(filename.c_str(), pathlist.c_str(), realpath, realname);
    const int error = errno;
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(realpath, tree_.expand(c.dir));
    EXPECT_EQ(realname, std::string(c.name));
    if (c.rc == -1) {
      EXPECT_EQ(error, c.error) << strerror(error);
    }
  }
}

TEST_F(FindRealPathTest, AbsentSearchListHoldsNothing) {
  char realpath[FIND_REAL_PATH_BUFFER_SIZE];
  char realname[FIND_REAL_PATH_BUFFER_SIZE];
  EXPECT_EQ(find_real_path("apt-get", nullptr, realpath, realname), 1);
  EXPECT_EQ(find_real_path(nullptr, "/usr/bin", realpath, realname), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FindRealPathTest, ListIsReadOnlyWithoutSlash) {
  // A name with a slash never looks at the list, even an unusable one.
  char realpath[FIND_REAL_PATH_BUFFER_SIZE];
  char realname[FIND_REAL_PATH_BUFFER_SIZE];
  ASSERT_EQ(find_real_path(tree_.at("z/tool").c_str(), nullptr, realpath, realname), 0);
  EXPECT_EQ(realpath, tree_.at("z/"));
}

// The empty entry looks in the root directory. The root's contents are the
// machine's, so the C library's own resolution is the judge.
TEST_F(FindRealPathTest, EmptyEntryLooksInRoot) {
  std::optional<std::string> found;
  if (unique_dir root{opendir("/")}) {
    while (dirent* entry = readdir(root.get())) {
      const std::string name = entry->d_name;
      struct stat st;
      if (name == "." || name == ".." || lstat(("/" + name).c_str(), &st) != 0) continue;
      if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && access(("/" + name).c_str(), F_OK) == 0) {
        found = name;
        break;
      }
    }
  }
  if (!found) GTEST_SKIP() << "no file or link in / to look for";
  SCOPED_TRACE(*found);
  unique_malloc<char> resolved(::realpath(("/" + *found).c_str(), nullptr));
  ASSERT_NE(resolved, nullptr);
  std::string expected = resolved.get();
  char realpath[FIND_REAL_PATH_BUFFER_SIZE];
  char realname[FIND_REAL_PATH_BUFFER_SIZE];
  for (const std::string& list :
       {tree_.at("usr/nothing") + ":", std::string(":"), "::" + tree_.at("usr/nothing")}) {
    SCOPED_TRACE(list);
    ASSERT_EQ(find_real_path(found->c_str(), list.c_str(), realpath, realname), 0);
    EXPECT_EQ(std::string(realpath) + realname, expected);
  }
}

TEST_F(FindRealPathTest, VanishedCurrentDirectoryFails) {
  tree_.make_dir("gone");
  cwd_guard cwd(tree_.at("gone"));
  ASSERT_EQ(rmdir(tree_.at("gone").c_str()), 0);
  char realpath[FIND_REAL_PATH_BUFFER_SIZE] = "garbage";
  char realname[FIND_REAL_PATH_BUFFER_SIZE] = "garbage";
  EXPECT_EQ(find_real_path("bin/apt-get", "", realpath, realname), -1);
  EXPECT_STREQ(realpath, "");
  EXPECT_STREQ(realname, "");
  // A search entry that needs the current directory is skipped.
  EXPECT_EQ(find_real_path("apt-get", ".:bin", realpath, realname), 1);
  const std::string list = ".:" + tree_.at("bin2");
  ASSERT_EQ(find_real_path("apt-get", list.c_str(), realpath, realname), 0);
  EXPECT_EQ(realpath, tree_.at("bin2/"));
}

// "/x/x/x..." of `length` characters; no such directory exists.
std::string missing_path_of_length(size_t length) {
  std::string path = "/";
  while (path.size() < length) path += path.back() == '/' ? 'x' : '/';
  return path;
}

TEST_F(FindRealPathTest, OverlongNamesFailWhole) {
  char realpath[FIND_REAL_PATH_BUFFER_SIZE] = "garbage";
  char realname[FIND_REAL_PATH_BUFFER_SIZE] = "garbage";
  // The longest name that fits the buffer is looked at (and is missing);
  // one more character is refused before anything is looked at.
  const std::string longest = missing_path_of_length(FIND_REAL_PATH_BUFFER_SIZE - 1);
  EXPECT_EQ(find_real_path(longest.c_str(), "", realpath, realname), -1);
  EXPECT_EQ(errno, ENOENT);
  const std::string overlong = missing_path_of_length(FIND_REAL_PATH_BUFFER_SIZE);
  EXPECT_EQ(find_real_path(overlong.c_str(), "", realpath, realname), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(realpath, "");
  EXPECT_STREQ(realname, "");
  // A search entry too long for a candidate is skipped, not cut.
  const std::string list = overlong + ":" + tree_.at("bin2");
  ASSERT_EQ(find_real_path("apt-get", list.c_str(), realpath, realname), 0);
  EXPECT_EQ(realpath, tree_.at("bin2/"));
}

TEST_F(FindRealPathTest, ResultMustFitCallerBuffers) {
  const std::string dir = tree_.at("opt/t/e/bin/");
  const std::string file = tree_.at("usr/bin/apt-get");
  struct Case {
    size_t path_size;
    size_t name_size;
    int rc;
  };
  const Case cases[] = {
      {dir.size() + 1, sizeof "forward", 0},
      {dir.size(), sizeof "forward", -1},
      {dir.size() + 1, sizeof "forward" - 1, -1},
      {1, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.path_size) + "/" + std::to_string(c.name_size));
    std::string realpath(c.path_size, '?');
    std::string realname(c.name_size, '?');
    errno = 0;
    EXPECT_EQ(find_real_path_sized(file.c_str(), "", realpath.data(), c.path_size, realname.data(),
                                   c.name_size),
              c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(realpath.c_str(), dir);
      EXPECT_STREQ(realname.c_str(), "forward");
    } else {
      EXPECT_EQ(errno, ENAMETOOLONG);
      EXPECT_STREQ(realpath.c_str(), "");
      EXPECT_STREQ(realname.c_str(), "");
    }
  }
}

}  // namespace
