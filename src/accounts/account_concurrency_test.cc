// account-admin run as many processes at once on the same files, round after
// round: no line may be lost, no UID given twice, and every process's exit
// status must say what happened to its change.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "account_test_util.h"

namespace {

using account_test::finish_program;
using account_test::read_file;
using account_test::read_lines;
using account_test::start_program;
using account_test::TempDir;
using account_test::write_file;

constexpr int kProcesses = 10;
constexpr int kRounds = 4;

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1)
    fields.push_back(line.substr(start, end - start));
  fields.push_back(line.substr(start));
  return fields;
}

struct Outcome {
  int status;
  std::string err;
};

class AccountConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path("passwd"), "amy:AK:100:500:da:/tmp:/bin/bash\n");
    write_file(dir_.path("group"), "video:x:44:amy\naudio:x:45:amy\n");
    write_file(dir_.path("plain"), "amy:apass:GECOS\n");
    write_file(config_, "<temporary directory>\n/tmp\n<password>\n" + dir_.path("passwd") +
                            "\n<group>\n" + dir_.path("group") + "\n<plain password>\n" +
                            dir_.path("plain") +
                            "\n<group ID of users>\n500\n"
                            "[admin]\n100\nvideo,audio\n"
                            "[guest]\n200\naudio\n");
  }

  // Starts every command at once, then waits for all of them.
  std::vector<Outcome> run_together(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (size_t i = 0; i < commands.size(); ++i) {
      std::vector<std::string> args = {ACCOUNT_ADMIN_BIN, "-c", config_};
      args.insert(args.end(), commands[i].begin(), commands[i].end());
      pids.push_back(start_program(args, out_path(i), err_path(i)));
    }
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < pids.size(); ++i)
      outcomes.push_back({finish_program(pids[i]), read_file(err_path(i))});
    return outcomes;
  }

  std::string out_path(size_t i) const { return dir_.path("out" + std::to_string(i)); }
  std::string err_path(size_t i) const { return dir_.path("err" + std::to_string(i)); }

  // Column 0 -> whole line, for the password or plain-password file; every
  // name once.
  std::map<std::string, std::vector<std::string>> lines_by_name(const std::string& file) {
    std::map<std::string, std::vector<std::string>> by_name;
    for (const auto& line : read_lines(dir_.path(file))) {
      const auto fields = split(line, ':');
      EXPECT_TRUE(by_name.emplace(fields[0], fields).second) << file << ": twice: " << line;
    }
    return by_name;
  }

  // The members of each group line.
  std::map<std::string, std::set<std::string>> members() {
    std::map<std::string, std::set<std::string>> groups;
    for (const auto& line : read_lines(dir_.path("group"))) {
      const auto fields = split(line, ':');
      EXPECT_EQ(fields.size(), 4u) << line;
      auto& set = groups[fields[0]];
      for (const auto& name : split(fields[3], ',')) {
        if (!name.empty()) {
          EXPECT_TRUE(set.insert(name).second) << "twice: " << line;
        }
      }
    }
    return groups;
  }

  TempDir dir_;
  const std::string config_ = dir_.path("accounts.conf");
};

// Ten adds at once used to empty the group file, keep only some of the new
// members and hand out the same UID twice, every process exiting 0.
TEST_F(AccountConcurrencyTest, ParallelAddsLoseNothingAndShareNoUid) {
  std::set<std::string> users = {"amy"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < kProcesses; ++i) {
      const std::string name = "u" + std::to_string(round) + "_" + std::to_string(i);
      users.insert(name);
      commands.push_back({"-a", "-n", name, "-r", i % 2 ? "guest" : "admin", "-p", "pw" + name});
    }
    for (const auto& outcome : run_together(commands)) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
    }

    const auto passwd = lines_by_name("passwd");
    const auto plain = lines_by_name("plain");
    std::set<std::string> names, sub_ids;
    for (const auto& [name, fields] : passwd) {
      names.insert(name);
      ASSERT_EQ(fields.size(), 7u) << name;
      EXPECT_TRUE(sub_ids.insert(std::to_string(std::stoi(fields[2]) % 100)).second)
          << "sub-ID given twice: " << name << " " << fields[2];
    }
    EXPECT_EQ(names, users);
    std::set<std::string> plain_names;
    for (const auto& [name, fields] : plain) {
      plain_names.insert(name);
      if (name != "amy") {
        EXPECT_EQ(fields[1], "pw" + name);
      }
    }
    EXPECT_EQ(plain_names, users);
    // admin users are in both groups, guest users in audio only.
    std::set<std::string> video, audio = users;
    for (const auto& name : users)
      if (name == "amy" || std::stoi(passwd.at(name)[2]) < 200) video.insert(name);
    const auto groups = members();
    EXPECT_EQ(groups.at("video"), video);
    EXPECT_EQ(groups.at("audio"), audio);
  }
  // No temporary file left behind.
  const std::set<std::string> files = {"accounts.conf", "group", "passwd", "passwd.lock", "plain"};
  for (const auto& name : account_test::list_dir(dir_.root()))
    EXPECT_TRUE(files.count(name) || name.rfind("out", 0) == 0 || name.rfind("err", 0) == 0)
        << name;
}

// Parallel password changes once emptied the plain-password file.
TEST_F(AccountConcurrencyTest, ParallelPasswordChangesKeepEveryLine) {
  std::vector<std::vector<std::string>> adds;
  for (int i = 0; i < kProcesses; ++i)
    adds.push_back({"-a", "-n", "p" + std::to_string(i), "-r", "admin", "-p", "first"});
  for (const auto& outcome : run_together(adds)) ASSERT_EQ(outcome.status, 0) << outcome.err;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<std::string>> changes;
    for (int i = 0; i < kProcesses; ++i) {
      const std::string name = "p" + std::to_string(i);
      changes.push_back({"-e", "passwd", "-n", name, "-p", name + "r" + std::to_string(round)});
    }
    for (const auto& outcome : run_together(changes)) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
    }
    const auto passwd = lines_by_name("passwd");
    const auto plain = lines_by_name("plain");
    EXPECT_EQ(passwd.size(), kProcesses + 1u);
    EXPECT_EQ(plain.size(), kProcesses + 1u);
    for (int i = 0; i < kProcesses; ++i) {
      const std::string name = "p" + std::to_string(i);
      ASSERT_EQ(plain.count(name), 1u) << name;
      EXPECT_EQ(plain.at(name)[1], name + "r" + std::to_string(round));
    }
  }
  // The crypt text agrees with the plain password: checked by the program.
  std::vector<std::vector<std::string>> checks;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string name = "p" + std::to_string(i);
    checks.push_back({"-q", "passwd", "-n", name, "-b", name + "r" + std::to_string(kRounds - 1)});
  }
  for (const auto& outcome : run_together(checks)) EXPECT_EQ(outcome.status, 0) << outcome.err;
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(read_file(out_path(i)), "yes\n") << i;
}

// Several processes adding the same name: exactly one may succeed, and the
// others must say so instead of exiting 0.
TEST_F(AccountConcurrencyTest, SameNameAddedAtOnceSucceedsExactlyOnce) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "dup" + std::to_string(round);
    std::vector<std::vector<std::string>> commands(kProcesses,
                                                   {"-a", "-n", name, "-r", "admin", "-p", "pw"});
    int succeeded = 0;
    for (const auto& outcome : run_together(commands)) {
      if (outcome.status == 0) {
        ++succeeded;
        EXPECT_EQ(outcome.err, "");
      } else {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "account-admin: user exists: " + name + "\n");
      }
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(lines_by_name("passwd").count(name), 1u);
    EXPECT_EQ(lines_by_name("plain").count(name), 1u);
    EXPECT_EQ(members().at("video").count(name), 1u);
  }
}

// True once /proc/locks shows a process waiting for a lock on `path`;
// false after about five minutes without one.
bool someone_waits_for_lock(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (int i = 0; i < 30000; ++i) {
    for (const auto& line : read_lines("/proc/locks"))
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
        return true;
    usleep(10000);
  }
  return false;
}

// The lock beside the password file is what keeps changes apart: while
// another holder has it, a change waits and touches nothing.
TEST_F(AccountConcurrencyTest, ChangeWaitsForTheLock) {
  const std::string lock_path = dir_.path("passwd.lock");
  unique_fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
  const std::string passwd = read_file(dir_.path("passwd"));
  const pid_t pid = start_program(
      {ACCOUNT_ADMIN_BIN, "-c", config_, "-a", "-n", "zed", "-r", "admin", "-p", "pw"}, out_path(0),
      err_path(0));
  const bool waited = someone_waits_for_lock(lock_path);
  EXPECT_TRUE(waited);
  EXPECT_EQ(read_file(dir_.path("passwd")), passwd);
  lock.reset();
  EXPECT_EQ(finish_program(pid), 0) << read_file(err_path(0));
  EXPECT_EQ(lines_by_name("passwd").count("zed"), 1u);
}

}  // namespace
