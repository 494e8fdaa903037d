// Engines racing for one socket path: two real engine processes released at
// the same instant, two hundred times, half of them onto a socket file left
// by an engine that was killed. Each race must end with exactly one engine
// serving the path and the other gone with exit status 3.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child_run.h"
#include "engine_harness.h"
#include "gtest/gtest.h"
#include "unique_fd.h"

extern char** environ;

namespace {

constexpr int kRaces = 200;

// One engine of a race, started by start_pair().
struct racer {
  pid_t pid = -1;
  std::string output;  // its standard output and error, in this file
  int status = -1;     // exit status once reaped; -1 when killed
  bool reaped = false;
};

// Two engines on `socket_path`, each held between fork and exec until both
// exist, then released together. Whatever has not been reaped when the pair
// goes is killed and reaped.
class racing_pair {
 public:
  racing_pair(const std::string& socket_path, const std::string& dir) { start(socket_path, dir); }

  ~racing_pair() {
    for (racer& r : racers_) {
      if (r.pid <= 0 || r.reaped) continue;
      kill(r.pid, SIGKILL);
      waitpid(r.pid, nullptr, 0);
    }
  }
  racing_pair(const racing_pair&) = delete;
  racing_pair& operator=(const racing_pair&) = delete;

  racer& operator[](int i) { return racers_[i]; }

  // Reaps `r` if it has ended; true once it has.
  bool reap(racer& r) {
    if (r.reaped) return true;
    int status = 0;
    if (waitpid(r.pid, &status, WNOHANG) != r.pid) return false;
    r.reaped = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

 private:
  void start(const std::string& socket_path, const std::string& dir) {
    std::vector<std::string> env_text = {"KDL_INSTALLER_SOCKET=" + socket_path};
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "KDL_INSTALLER_SOCKET=", 21) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string engine = KDL_ENGINE_BIN;
    char* argv[] = {engine.data(), nullptr};

    unique_pipe gate;
    if (!gate.open(O_CLOEXEC)) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      racers_[i].output = dir + "/engine-" + std::to_string(i) + ".out";
      unique_fd out(
          open(racers_[i].output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(out) << racers_[i].output << ": " << strerror(errno);
      racers_[i].pid = fork();
      if (racers_[i].pid == 0) {
        // Only async-signal-safe calls from here to exec; bare close() for
        // the same reason. The gate opens when the test closes its end.
        close(gate.write_end.get());
        char byte;
        while (read(gate.read_end.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        dup2(out.get(), 1);
        dup2(out.get(), 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
      }
      ASSERT_GT(racers_[i].pid, 0) << "fork: " << strerror(errno);
    }
    gate.write_end.reset();
  }

  racer racers_[2];
};

// The inodes of the Unix sockets in listening state.
std::set<unsigned long> listening_socket_inodes() {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned long flags = 0;
    unsigned long inode = 0;
    // Num RefCount Protocol Flags Type St Inode Path; __SO_ACCEPTCON marks a listener.
    if (sscanf(line.c_str(), "%*s %*x %*x %lx %*x %*x %lu", &flags, &inode) == 2 &&
        (flags & 0x10000) != 0)
      inodes.insert(inode);
  }
  return inodes;
}

// True when process `pid` holds one of the `listening` sockets.
bool listens(pid_t pid, const std::set<unsigned long>& listening) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* e = readdir(dir)) {
    char target[64] = {};
    if (readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1 && listening.count(inode) != 0) found = true;
  }
  closedir(dir);
  return found;
}

// A socket file nothing listens on, as an engine that was killed leaves it.
void leave_stale_socket(const std::string& path) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
      << strerror(errno);
}

// Sends `request` to whatever serves `path` once something does; returns the
// reply, or "" when nothing answered within the bound.
std::string exchange_when_served(const std::string& path, const std::string& request) {
  unique_fd fd;
  wait_until([&] {
    fd.reset(connect_unix(path));
    return static_cast<bool>(fd);
  });
  if (!fd || !write_all(fd.get(), request)) return "";
  return read_until_eof(fd.get(), kPatienceSeconds);
}

// Runs one race; returns false after a failure, with the failure reported.
bool race_once(const temp_dir& dir, const std::string& socket_path, bool stale_socket) {
  // The previous race's engine left its socket file; each race sets its own start.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    ADD_FAILURE() << socket_path << ": " << strerror(errno);
    return false;
  }
  if (stale_socket) leave_stale_socket(socket_path);
  racing_pair pair(socket_path, dir.path());
  if (::testing::Test::HasFatalFailure()) return false;

  // Ends when one engine has ended, or as soon as both listen at once: in a
  // sound race the loser never gets as far as listening.
  bool both_listen = false;
  const bool one_ended = wait_until([&] {
    if (pair.reap(pair[0]) || pair.reap(pair[1])) return true;
    const std::set<unsigned long> listening = listening_socket_inodes();
    both_listen = listens(pair[0].pid, listening) && listens(pair[1].pid, listening);
    return both_listen;
  });
  if (both_listen) {
    ADD_FAILURE() << "both engines listen (pids " << pair[0].pid << " and " << pair[1].pid
                  << "); one of them has lost its socket path";
    return false;
  }
  if (!one_ended) {
    ADD_FAILURE() << "neither engine ended within " << kPatienceSeconds << " s";
    return false;
  }
  racer& loser = pair[0].reaped ? pair[0] : pair[1];
  racer& winner = pair[0].reaped ? pair[1] : pair[0];
  EXPECT_EQ(loser.status, 3);
  EXPECT_EQ(read_file(loser.output), "an engine is already serving " + socket_path + "\n");
  const std::string version_request =
      canonical_request("<variable>\n<get>\nversion\n</get>\n</variable>\n");
  EXPECT_EQ(exchange_when_served(socket_path, version_request), "KDL 1.0")
      << "the engine left running does not serve the path";
  exchange_when_served(socket_path, canonical_request("<quit/>\n"));
  if (!wait_until([&] { return pair.reap(winner); })) {
    ADD_FAILURE() << "the engine left running (pid " << winner.pid << ") did not end within "
                  << kPatienceSeconds
                  << " s of the quit request on the path: it was not the one serving there";
    return false;
  }
  EXPECT_EQ(winner.status, 0) << read_file(winner.output);
  struct stat st;
  EXPECT_TRUE(lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      << "the engine that ended took its socket file with it";
  EXPECT_FALSE(unique_fd(connect_unix(socket_path))) << "something still answers on the path";
  return !::testing::Test::HasFailure();
}

// Two engines started at once on one path left one running without its
// socket (1 race in 50; 2 in 50 with a stale socket file at the path).
TEST(EngineStartRace, TwoEnginesStartedAtOnceLeftOneWithoutItsSocket) {
  temp_dir dir;
  // The same path every time: each race also starts on the lock file that
  // the previous one left.
  const std::string socket_path = dir.path() + "/s";
  for (int race = 0; race < kRaces; ++race) {
    const bool stale_socket = race % 2 == 1;
    SCOPED_TRACE("race " + std::to_string(race) +
                 (stale_socket ? ", onto a stale socket file" : ", onto a free path"));
    if (!race_once(dir, socket_path, stale_socket)) break;
  }
}

}  // namespace
