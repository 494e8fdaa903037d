/*
 * Checks the client helpers against outside oracles and hand-built inputs: the expires date
 * against the date command, the item and put-name checks, connecting to a Unix socket, the
 * installer socket path from the environment, and the parsing of /proc stat text. The engine_peer
 * tests fork a process that listens on a fresh socket, connect to it, and then stop, kill and reap
 * that process. Between those steps they check that the peer follows it from running to ended. A
 * descriptor that is not a socket gives a peer with no id and an unknown state.
 */
#include "engine_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine_peer.h"
#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

// What the date command itself prints for `when`: the oracle for the date
// computed when the command cannot be run.
std::string date_command_output(time_t when) {
  // LC_ALL=C keeps day and month names in English whatever the locale, and -u gives UTC, so for 0
  // the text reads "Thu, 01 Jan 1970 00:00:00 UTC".
  std::string command = "LC_ALL=C /bin/date -u -d @" + std::to_string(static_cast<long>(when)) +
                        " '+%a, %d %b %Y %H:%M:%S %Z'";
  // pclose as the deleter closes the pipe and waits for the command on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // An empty result cannot equal a formatted date, so a failed popen shows up as a mismatch.
  if (!pipe) return "";
  char buf[256];
  std::string out;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  // date ends its output with a line feed, which the formatted text lacks.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(FormatExpiresDate, MatchesTheDateCommand) {
  // The list runs from the epoch to dates past the signed 32-bit range of seconds.
  const time_t moments[] = {0, 951782400 /* leap day 2000 */, 1112709429, 2147483647,
                            4102444799 /* last second of 2099 */};
  for (time_t when : moments) {
    // Each failure message names the moment it came from.
    SCOPED_TRACE(static_cast<long>(when));
    char buf[64];
    // ASSERT ends the test on a failed call, before buf, whose contents are then not known, is
    // compared.
    ASSERT_EQ(format_expires_date(when, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), date_command_output(when));
  }
}

TEST(FormatExpiresDate, TooSmallBufferGivesEmptyText) {
  // Prefilled so the test can see that the failed call clears the buffer, not merely leaves it
  // alone; ten bytes cannot hold a date of this form.
  char buf[10] = "junk";
  EXPECT_EQ(format_expires_date(0, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(ItemLineFault, RefusesWhatWouldNotArriveAsOneItem) {
  struct Case {
    const char* item;
    const char* closing_tag;
    const char* fault;  // null: accepted
  };
  // An item is refused only when it holds a line feed, is empty, or is exactly a tag in any letter
  // case: the block's own closing tag, or the tags the cases show for start and kill blocks. Text
  // around a tag, or another block's tag, is accepted.
  const Case cases[] = {
      {"plain", "</get>", nullptr},
      {" spaced out ", "</get>", nullptr},
      {"</get> ", "</get>", nullptr},  // not alone on its line: an item
      {"</find>", "</get>", nullptr},  // another block's tag
      {"<client>x", "</get>", nullptr},
      {"a\nb", "</get>", "holds a line feed"},
      {"\n", "</get>", "holds a line feed"},
      {"", "</get>", "is empty"},
      {"</get>", "</get>", "would be read as a protocol tag"},
      {"</GeT>", "</get>", "would be read as a protocol tag"},
      {"<PPID>", "</start>", "would be read as a protocol tag"},
      {"<CLIENT>", "</start>", "would be read as a protocol tag"},
      {"</client>", "</kill>", "would be read as a protocol tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const char* fault = item_line_fault(c.item, c.closing_tag);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, nullptr);
    } else {
      // ASSERT ends the test at the first wrongly accepted item, so its fault text is never
      // compared with a null pointer.
      ASSERT_NE(fault, nullptr);
      EXPECT_STREQ(fault, c.fault);
    }
  }
}

TEST(PutNameFault, RefusesNamesTheEngineWouldCutOrSkip) {
  struct Case {
    const char* name;
    const char* fault;
  };
  // Leading spaces and tag-like names pass; only "=", an empty name and a line feed are refused.
  const Case cases[] = {
      {"name", nullptr},
      {"  two leading spaces", nullptr},
      {"</put>", nullptr},  // followed by "=" the engine reads it as a name
      {"<client>", nullptr},
      {"a=b", "holds \"=\""},
      {"=", "holds \"=\""},
      {"", "is empty"},
      {"a\nb", "holds a line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* fault = put_name_fault(c.name);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, nullptr);
    } else {
      ASSERT_NE(fault, nullptr);
      EXPECT_STREQ(fault, c.fault);
    }
  }
}

TEST(ServConnect, MissingSocketFileFailsAtOnceWithMinusThree) {
  // mkdtemp makes a fresh empty directory, so the socket path inside it surely does not exist;
  // std::string::data is writable since C++17.
  std::string path = std::filesystem::temp_directory_path() / "kdl-no-such-socket-XXXXXX";
  ASSERT_NE(mkdtemp(path.data()), nullptr);
  std::string socket_path = path + "/engine.sock";
  // Cleared so the check sees the errno left by serv_connect, not an earlier one.
  errno = 0;
  EXPECT_EQ(serv_connect(socket_path.c_str()), -3);
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::remove_all(path);
}

TEST(ServConnect, PathTooLongForAUnixAddressFailsWithMinusThree) {
  // The "x"s alone fill sun_path, so with the "/tmp/" prefix and the closing NUL the path cannot
  // fit.
  std::string path = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  errno = 0;
  EXPECT_EQ(serv_connect(path.c_str()), -3);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(ServConnect, ListeningSocketConnects) {
  std::string dir = std::filesystem::temp_directory_path() / "kdl-socket-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string socket_path = dir + "/engine.sock";
  unique_fd listener(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so sun_path stays
  // NUL-terminated.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  // The kernel queues a connection on a listening socket, so serv_connect succeeds without any
  // accept.
  ASSERT_EQ(listen(listener.get(), 4), 0);

  unique_fd fd(serv_connect(socket_path.c_str()));
  EXPECT_GE(fd.get(), 0);
  // The client end is closed before the listener and before the socket file is removed.
  fd.reset();
  listener.reset();
  std::filesystem::remove_all(dir);
}

TEST(InstallerSocketPath, EnvironmentNamesAnotherPath) {
  struct Case {
    const char* value;  // null: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/tmp/kdl-installer"},
      {"", "/tmp/kdl-installer"},
      {"/run/other.sock", "/run/other.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("KDL_INSTALLER_SOCKET");
    } else {
      setenv("KDL_INSTALLER_SOCKET", c.value, 1);
    }
    EXPECT_STREQ(installer_socket_path(), c.expected);
  }
  // Left unset so later tests see the default.
  unsetenv("KDL_INSTALLER_SOCKET");
}

TEST(ParseProcessStat, FieldsAfterTheLastParenthesis) {
  struct Case {
    const char* text;
    bool parsed;
    char state;
    unsigned long flags;
    unsigned long long start_time;
  };
  // The fields after the last ")" are counted from the state (field 3): flags is field 9 and start
  // time field 22. Case two holds a fake ") Z (" inside the name, case three has no final line
  // feed, and the failing cases stop before field 22, lack the ")" or hold "x" as a number.
  const Case cases[] = {
      {"42 (engine) S 1 42 42 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 3 0 123456 0 0\n", true, 'S',
       4194560, 123456},
      // A command name may hold spaces and parentheses.
      {"7 (a) Z (b) R 1 7 7 0 -1 4 0 0 0 0 0 0 0 0 20 0 1 0 99 0\n", true, 'R', 4, 99},
      {"9 (dead) Z 1 9 9 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 77", true, 'Z', 4227084, 77},
      {"9 (short) S 1 9 9", false, '?', 0, 0},
      {"9 (no close paren S 1", false, '?', 0, 0},
      {"9 (bad) S 1 9 9 0 -1 x 0 0 0 0 0 0 0 0 20 0 1 0 77", false, '?', 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    process_stat stat;
    ASSERT_EQ(parse_process_stat(c.text, &stat), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(stat.state, c.state);
    EXPECT_EQ(stat.flags, c.flags);
    EXPECT_EQ(stat.start_time, c.start_time);
  }
}

// A process that listens on a fresh socket until it is killed, as an engine
// does. Forked from a threaded test: system calls only in the child.
class listening_process {
 public:
  // The address is built before fork, so the child runs only system calls. The ready pipe makes
  // the constructor wait until the child listens, so a connect right after it finds the socket. If
  // mkdtemp or the pipe fails, pid_ stays -1.
  listening_process() {
    char pattern[] = "/tmp/kdl-peer-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path_ = dir_ + "/engine.sock";
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    unique_pipe ready;
    if (!ready.open(O_CLOEXEC)) return;
    pid_ = fork();
    // The child binds, listens and reports 'L', then waits for signals; it never returns into the
    // test framework.
    if (pid_ == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(fd, 4) != 0) {
        _exit(1);
      }
      char byte = 'L';
      if (write(ready.write_end.get(), &byte, 1) != 1) _exit(1);
      for (;;) pause();
    }
    // With the parent's write end closed, a child that exits without writing gives end of file,
    // and byte stays 0.
    ready.write_end.reset();
    char byte = 0;
    // Retries only reads broken by a signal.
    while (read(ready.read_end.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte != 'L') ADD_FAILURE() << "the listening process did not start";
  }
  // Kills and reaps a child still owned, then removes the directory with the socket file.
  ~listening_process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }
  // Waits until the process has ended, leaving it a zombie.
  void wait_ended() {
    siginfo_t info;
    // WNOWAIT leaves the child waitable, so its id stays taken and /proc still shows it as a
    // zombie.
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  // waitpid consumes the zombie; pid_ = -1 keeps the destructor from killing an id the system may
  // hand out again.
  void reap() {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  std::string dir_;
  std::string path_;
  pid_t pid_ = -1;
};

// The child did bind and listen, so SO_PEERCRED on the connection names its id.
TEST(EnginePeer, FollowsTheListeningProcessToItsEnd) {
  listening_process engine;
  ASSERT_GT(engine.pid(), 0);
  unique_fd fd(serv_connect(engine.path().c_str()));
  ASSERT_GE(fd.get(), 0);
  const engine_peer peer(fd.get());
  EXPECT_EQ(peer.pid(), engine.pid());
  EXPECT_EQ(peer.now(), engine_peer::state::running);
  // Stopped is not ended: a stopped engine may still answer.
  ASSERT_EQ(kill(engine.pid(), SIGSTOP), 0);
  // A stopped process reports state 'T', which is not counted as ended.
  EXPECT_EQ(peer.now(), engine_peer::state::running);
  ASSERT_EQ(kill(engine.pid(), SIGKILL), 0);
  // Waiting for the kill to land keeps the next checks from racing the process's death.
  engine.wait_ended();
  // A zombie still answers kill(pid, 0).
  ASSERT_EQ(kill(engine.pid(), 0), 0);
  // The zombie state 'Z' in /proc says ended even though kill(pid, 0) succeeds.
  EXPECT_EQ(peer.now(), engine_peer::state::ended);
  engine.reap();
  // After the reap its /proc entry is gone, which also reads as ended.
  EXPECT_EQ(peer.now(), engine_peer::state::ended);
}

// Without credentials of a process behind the socket nothing can be told,
// and nothing is claimed.
TEST(EnginePeer, NoPeerIsUnknown) {
  // /dev/null is not a socket, so SO_PEERCRED gives no id and pid stays 0.
  unique_fd not_a_socket(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(not_a_socket.get(), 0);
  const engine_peer peer(not_a_socket.get());
  EXPECT_EQ(peer.pid(), 0);
  EXPECT_EQ(peer.now(), engine_peer::state::unknown);
}

}  // namespace
