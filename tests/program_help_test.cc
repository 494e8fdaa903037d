// Every program in the build's bin folder answers "--help" with its usage on
// standard output and exit 0, and a bad option with its usage on standard
// error and a non-zero exit, without starting its work.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_runner.h"
#include "gtest/gtest.h"

namespace {

// Programs that hand every argument to the tool they start ("--help" is the
// tool's to answer), and locate-self, whose arguments are ignored by design.
const std::set<std::string> kLaunchers = {
    "locate-self",          "cross-brixtonutils",  "forward-apt-cache", "forward-apt-get",
    "forward-countpkglist", "forward-gensrclist",  "forward-rpm",       "forward-rpm-common",
    "forward-rpmb",         "forward-rpmb-common",
};

// The deliverables the table must at least have found, so that an empty or
// moved folder cannot pass.
const std::vector<std::string> kExpected = {
    "engine",
    "html-gateway",
    "var-client",
    "screen-client",
    "daemon-client",
    "automate-client",
    "account-admin",
    "serial-debug-mux",
    "byte-locator",
    "s-record-writer",
    "board-info",
    "fabric-lister",
    "sleep-jitter",
    "mark-filter",
    "web-cli",
    "trace-dump",
    "thread-fast-sample",
    "highspeed-sample",
    "thread-slow-sample",
};

// Deliverables have hyphenated or one-word names; the test programs built
// beside them have underscores.
std::vector<std::string> deliverables(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    std::string path = dir + "/" + name;
    struct stat st;
    if (name[0] == '.' || name.find('_') != std::string::npos || kLaunchers.count(name) != 0 ||
        stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
      continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  return lines;
}

bool shares_a_line(const std::string& a, const std::string& b) {
  std::set<std::string> in_a = lines_of(a);
  for (const std::string& line : lines_of(b))
    if (in_a.count(line) != 0) return true;
  return false;
}

// Texts a program's help must (or must not) hold.
struct help_text_rule {
  const char* program;
  const char* must_hold;
  const char* must_not_hold;
};

const help_text_rule kHelpRules[] = {
    {"engine", "-m  Trace mask", "daemoniz"},
    {"daemon-client", "--status <id>", "pid"},
    {"var-client", "--find key", nullptr},
    // serial-debug-mux's --help named no program, synopsis or defaults.
    {"serial-debug-mux", "usage: serial-debug-mux [-p port] [-b rate] [-d] [-h]\n", nullptr},
    {"serial-debug-mux", "Defaults: -p /dev/ttyS0, -b 9600", nullptr},
};

// Programs whose complaint about a bad option names it, and the exit status
// where their help states one (else 0). engine, trace-dump, account-admin
// and serial-debug-mux answered with the usage alone; web-cli's help said
// "255 otherwise" while a bad option exited 1.
struct bad_option_rule {
  const char* program;
  int status;
};
const bad_option_rule kBadOptionRules[] = {
    {"engine", 0},    {"trace-dump", 2},   {"account-admin", 2}, {"serial-debug-mux", 0},
    {"web-cli", 255}, {"sleep-jitter", 0}, {"board-info", 0},
};

class ProgramHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdl-help-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // No program may reach a real engine, and none starts one here.
    socket_ = dir_ + "/no-engine.sock";
  }
  void TearDown() override {
    struct stat st;
    EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "a program created the engine socket";
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string socket_;
};

TEST_F(ProgramHelp, HelpOnStandardOutputBadOptionOnStandardError) {
  const std::vector<std::string> names = deliverables(KDL_BIN_DIR);
  for (const std::string& expected : kExpected)
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = std::string(KDL_BIN_DIR) + "/" + name;
    client_result help = run_client(path, {name, "--help"}, socket_);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out, "");
    EXPECT_EQ(help.err, "");
    // Every word var-client does not know is a variable's name: its bad
    // command line is an option without its argument.
    std::vector<std::string> bad_args = {name,
                                         name == "var-client" ? "--find" : "--no-such-option"};
    client_result bad = run_client(path, bad_args, socket_);
    EXPECT_GT(bad.status, 0) << bad.out;
    EXPECT_EQ(bad.out, "");
    for (const bad_option_rule& rule : kBadOptionRules) {
      if (name != rule.program) continue;
      EXPECT_NE(bad.err.find(bad_args[1]), std::string::npos) << "the bad option is not named:\n"
                                                              << bad.err;
      if (rule.status != 0) {
        EXPECT_EQ(bad.status, rule.status);
      }
    }
    EXPECT_TRUE(shares_a_line(help.out, bad.err)) << "no usage line in the complaint:\n"
                                                  << bad.err << "\nhelp:\n"
                                                  << help.out;
    for (const help_text_rule& rule : kHelpRules) {
      if (name != rule.program) continue;
      EXPECT_NE(help.out.find(rule.must_hold), std::string::npos) << help.out;
      if (rule.must_not_hold != nullptr) {
        EXPECT_EQ(help.out.find(rule.must_not_hold), std::string::npos) << help.out;
      }
    }
  }
}

}  // namespace
