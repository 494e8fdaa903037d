// Start-up, options, who may connect, and shutdown of a real engine.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"
#include "test_files.h"
#include "unique_fd.h"

namespace {

struct run_result {
  int status = -1;
  std::string out;
};

// Runs the engine in the foreground with `args` in directory `cwd`, socket at
// `socket_path`, standard output and error captured together.
run_result run_engine(const std::vector<std::string>& args, const std::string& socket_path,
                      const char* cwd = "/") {
  unique_pipe output;
  if (!output.open(0)) return {};
  std::vector<std::string> all = {KDL_ENGINE_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(output.write_end.get(), 1);
    dup2(output.write_end.get(), 2);
    output.read_end.reset();
    output.write_end.reset();
    setenv("KDL_INSTALLER_SOCKET", socket_path.c_str(), 1);
    if (chdir(cwd) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  output.write_end.reset();
  run_result result;
  result.out = read_until_eof(output.read_end.get(), kPatienceSeconds);
  output.read_end.reset();
  // An engine that has not ended by now is stuck (or serving): it fails the
  // case with status -1 instead of holding the test.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/kdl-life-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~temp_dir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const char kUsage[] =
    "Usage: engine [-l logfile] [-d] [-v] [-h] [-m mask] [-t seconds] [-a user|@group]\n"
    "              [-A user|@group] [-c checkpoint] [-s bytes] [-p bytes] [-e bytes]\n"
    "              [-n count] [-u count] [-b bytes]\n"
    "-d  Accepted and ignored\n"
    "-l  Write the trace log and standard error to this file\n"
    "-v  Version and copyright information\n"
    "-h  This help (also --help)\n"
    "-m  Trace mask, the sum of the log's bits (default 3, all 0x1ff)\n"
    "-t  Seconds a client may take to send a request, and again to read its reply (30)\n"
    "-a  Also serve this user (name or uid), or the group given as @group,\n"
    "    page requests only (the web server's account)\n"
    "-A  Also serve this user, or @group, every request\n"
    "-c  Keep a checkpoint in this file and resume from it at start\n"
    "-s  Largest request of a fully served client (default 256M; K, M and G suffixes)\n"
    "-p  Largest request of a client served pages only (default 65M)\n"
    "-e  Longest argument or environment value of a page request (default 8192)\n"
    "-n  Most arguments, and most environment entries, of a page request (default 64)\n"
    "-u  Most connections one user may hold open at once (default 256)\n"
    "-b  Most bytes the unfinished requests of one user may hold (default 512M)\n";

TEST(EngineStartup, CommandLineOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
  };
  const std::vector<Case> cases = {
      // A bad option was answered with the usage alone, naming nothing.
      {"an unknown option is named, then the usage",
       {"-x"},
       1,
       std::string("engine: unknown option -x\n") + kUsage},
      {"only the second character counts",
       {"-dx", "-zed"},
       1,
       std::string("engine: unknown option -zed\n") + kUsage},
      {"a long option is named whole",
       {"--no-such-option"},
       1,
       std::string("engine: unknown option --no-such-option\n") + kUsage},
      {"-version acts as -v", {"-version"}, 0, "KDL install engine 1.0\n"},
      {"options act in order: usage first",
       {"-q", "-v"},
       1,
       std::string("engine: unknown option -q\n") + kUsage},
      {"options act in order: version first", {"-v", "-q"}, 0, "KDL install engine 1.0\n"},
      {"the argument of -l is not an option", {"-l", "-v"}, 2, "Unable to open -v\n"},
      {"an unknown admitted user",
       {"-a", "no-such-user-here"},
       1,
       "engine: cannot admit no-such-user-here: unknown user \"no-such-user-here\"\n"},
      {"a limit of no seconds",
       {"-t", "0"},
       1,
       "engine: -t wants a number of seconds from 1 to 86400\n"},
      {"a limit that is no number",
       {"-t", "5s"},
       1,
       "engine: -t wants a number of seconds from 1 to 86400\n"},
      {"a limit left out", {"-t"}, 1, "engine: -t wants a number of seconds from 1 to 86400\n"},
      {"an unknown fully admitted group",
       {"-A", "@no-such-group-here"},
       1,
       "engine: cannot admit @no-such-group-here: unknown group \"no-such-group-here\"\n"},
      {"-h prints the usage", {"-h"}, 0, kUsage},
      {"--help prints the usage", {"--help"}, 0, kUsage},
      {"a trace mask that is no number",
       {"-m", "lots"},
       1,
       "engine: bad trace mask \"lots\" (a number from 0 to 0x1ff)\n"},
      {"a trace mask beyond the log's bits",
       {"-m", "0x200"},
       1,
       "engine: bad trace mask \"0x200\" (a number from 0 to 0x1ff)\n"},
      {"-m without its mask", {"-m"}, 1, std::string("engine: no value after -m\n") + kUsage},
      {"a good trace mask, then -v", {"-m", "0x1ff", "-v"}, 0, "KDL install engine 1.0\n"},
      {"request limits with suffixes, then -v",
       {"-s", "1G", "-p", "64K", "-e", "128K", "-n", "0", "-v"},
       0,
       "KDL install engine 1.0\n"},
      {"a request limit below 4096",
       {"-p", "4095"},
       1,
       "engine: -p wants a number from 4096 to 1073741824 (K, M and G suffixes allowed)\n"},
      {"a request limit over 1G",
       {"-s", "1025M"},
       1,
       "engine: -s wants a number from 4096 to 1073741824 (K, M and G suffixes allowed)\n"},
      {"a request limit with an unknown suffix",
       {"-s", "10T"},
       1,
       "engine: -s wants a number from 4096 to 1073741824 (K, M and G suffixes allowed)\n"},
      {"a negative value limit",
       {"-e", "-1"},
       1,
       "engine: -e wants a number from 1 to 131072 (K, M and G suffixes allowed)\n"},
      {"a count with a suffix", {"-n", "1K"}, 1, "engine: -n wants a number from 0 to 4096\n"},
      {"a count left out", {"-n"}, 1, "engine: -n wants a number from 0 to 4096\n"},
      {"a user's bounds, then -v", {"-u", "8", "-b", "64M", "-v"}, 0, "KDL install engine 1.0\n"},
      {"no connection for a user", {"-u", "0"}, 1, "engine: -u wants a number from 1 to 65536\n"},
      {"a user's memory below 4096",
       {"-b", "1K"},
       1,
       "engine: -b wants a number from 4096 to 68719476736 (K, M and G suffixes allowed)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    // Run in /proc, where "-l -v" cannot create its log file "-v".
    run_result r = run_engine(c.args, dir.path() + "/s", "/proc");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
  }
}

// -v, -h, a bad option or a second engine replaced the running engine's
// socket, which then refused every client and could not be quit.
TEST(EngineStartup, SecondEngineAndPrintingOptionsLeaveARunningEngineAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
  };
  engine_process engine;
  const std::vector<Case> cases = {
      {"-v", {"-v"}, 0, "KDL install engine 1.0\n"},
      {"-h", {"-h"}, 0, kUsage},
      {"a bad option", {"-x"}, 1, std::string("engine: unknown option -x\n") + kUsage},
      {"a second engine", {}, 3, "an engine is already serving " + engine.socket_path() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_engine(c.args, engine.socket_path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
    EXPECT_EQ(
        engine.exchange(canonical_request("<variable>\n<get>\nversion\n</get>\n</variable>\n")),
        "KDL 1.0");
  }
  EXPECT_EQ(engine.quit(), 0);
}

TEST(EngineStartup, StaleSocketFileIsReplacedOtherFilesAreNot) {
  temp_dir dir;
  std::string sock = dir.path() + "/s";
  // A socket file nobody listens on, as an engine that was killed leaves it.
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  fd.reset();
  std::future<run_result> served =
      std::async(std::launch::async, [&] { return run_engine({}, sock); });
  unique_fd client;
  wait_until([&] {
    client.reset(connect_unix(sock));
    return static_cast<bool>(client);
  });
  ASSERT_GE(client.get(), 0) << "the engine did not answer on the stale path within "
                             << kPatienceSeconds << " s";
  EXPECT_TRUE(write_all(client.get(), canonical_request("<quit/>\n")));
  read_until_eof(client.get(), kPatienceSeconds);
  client.reset();
  run_result r = served.get();
  EXPECT_EQ(r.status, 0) << r.out;

  std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "keep me";
  run_result refused = run_engine({}, plain);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out, "engine: " + plain + " exists and is not a socket; not replaced\n");
  std::ifstream in(plain);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

// Connects to the engine at `socket_path` once one answers there; the
// connection is empty when none did within the bound.
unique_fd connect_when_served(const std::string& socket_path) {
  unique_fd client;
  wait_until([&] {
    client.reset(connect_unix(socket_path));
    return static_cast<bool>(client);
  });
  EXPECT_TRUE(client) << "no engine answered on " << socket_path << " within " << kPatienceSeconds
                      << " s";
  return client;
}

ino_t inode_at(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Starts an engine at `sock`, waits until it serves there and has it quit;
// how the engine ended (run_engine stops one that never does).
run_result serve_once_and_quit(const std::string& sock) {
  std::future<run_result> engine =
      std::async(std::launch::async, [&] { return run_engine({}, sock); });
  unique_fd client = connect_when_served(sock);
  if (client) {
    EXPECT_TRUE(write_all(client.get(), canonical_request("<quit/>\n")));
    read_until_eof(client.get(), kPatienceSeconds);
  }
  return engine.get();
}

// Whether a socket file is at `path` that nothing answers on.
bool refusing_socket_at(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  unique_fd probe(connect_unix(path));
  return !probe;
}

// The socket file outlives its engine, whether the engine was killed (which
// leaves the lock file too) or quit; neither keeps the next engine from
// starting and serving on the same path.
TEST(EngineStartup, SocketFileOutlivesItsEngineAndTheNextStartsThere) {
  engine_process killed;
  const std::string sock = killed.socket_path();
  ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
  const pid_t killed_pid = killed.pid();
  killed.wait_exit(kPatienceSeconds);
  ASSERT_FALSE(process_alive(killed_pid));
  EXPECT_TRUE(refusing_socket_at(sock)) << "a killed engine left no socket file";
  EXPECT_NE(inode_at(sock + ".lock"), 0u);

  const ino_t stale = inode_at(sock);
  run_result ended = serve_once_and_quit(sock);
  EXPECT_EQ(ended.status, 0) << ended.out;
  EXPECT_TRUE(refusing_socket_at(sock)) << "the engine that quit took its socket file";
  EXPECT_NE(inode_at(sock), stale) << "the engine served without replacing the stale socket";

  const ino_t left = inode_at(sock);
  ended = serve_once_and_quit(sock);
  EXPECT_EQ(ended.status, 0) << ended.out;
  EXPECT_TRUE(refusing_socket_at(sock));
  EXPECT_NE(inode_at(sock), left);
}

// The README's trace bits could never be switched on from the command line.
TEST(EngineStartup, TraceMaskOptionSwitchesOnTheConnectionLines) {
  engine_process engine({"-m", "0x4"});
  EXPECT_EQ(engine.quit(), 0);
  EXPECT_NE(engine.log().find("accept connection fd = "), std::string::npos) << engine.log();
}

TEST(EngineStartup, SocketThatCannotBeOpenedExitsTwo) {
  run_result r = run_engine({}, "/nonexistent-dir-for-kdl/s");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Unable to open the socket /nonexistent-dir-for-kdl/s!\n\n");
}

TEST(EngineStartup, LogFileIsTruncatedAtEveryStartAndPrivate) {
  temp_dir dir;
  std::string log = dir.path() + "/engine.log";
  std::ofstream(log) << "old contents that must go\n";
  chmod(log.c_str(), 0644);
  {
    engine_process engine({"-l", log});
    EXPECT_EQ(engine.exchange(canonical_request("<quit/>\n")), "");
    EXPECT_EQ(engine.wait_exit(kPatienceSeconds), 0);
  }
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.find("old contents"), std::string::npos);
  // Private even when the file was there before with wider rights.
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A FIFO named with -l held the engine at start for good; a device or a
// link took the log, with what clients sent, wherever they lead.
TEST(EngineStartup, LogThatIsNoRegularFileIsRefused) {
  temp_dir dir;
  const std::string fifo = dir.path() + "/fifo";
  const std::string folder = dir.path() + "/folder";
  const std::string target = dir.path() + "/target";
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::ofstream(target) << "not to be truncated\n";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string log;
    std::string reason;
  };
  const Case cases[] = {
      {fifo, "it is a FIFO, not a regular file"},
      {"/dev/null", "it is a character device, not a regular file"},
      {folder, "it is a directory, not a regular file"},
      {link, "it is a symbolic link, which is not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    run_result r = run_engine({"-l", c.log}, dir.path() + "/s");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "Unable to open " + c.log + "\nengine: log file " + c.log + ": " + c.reason + "\n");
  }
  std::ifstream in(target);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "not to be truncated");
}

// A FIFO at the checkpoint path held the engine at start for good, after it
// had opened its socket: every client waited without end too.
TEST(EngineStartup, CheckpointThatIsAFifoIsSetAsideAndClientsAreServed) {
  temp_dir dir;
  const std::string checkpoint = dir.path() + "/engine.checkpoint";
  ASSERT_EQ(mkfifo(checkpoint.c_str(), 0600), 0);
  engine_process engine({"-c", checkpoint});
  EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\nversion\n</get>\n</variable>\n")),
            "KDL 1.0");
  EXPECT_NE(engine.log().find(" -- Checkpoint " + checkpoint +
                              " refused: it is a FIFO, not a regular file. Set aside as " +
                              checkpoint + ".refused; starting fresh.\n"),
            std::string::npos)
      << engine.log();
  EXPECT_EQ(engine.quit(), 0);
}

TEST(EngineStartup, InterruptAndStopFromTheTerminalAreIgnored) {
  engine_process engine;
  kill(engine.pid(), SIGINT);
  kill(engine.pid(), SIGTSTP);
  EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\nversion\n</get>\n</variable>\n")),
            "KDL 1.0");
}

// True once the engine's log holds `text`.
bool log_shows(const engine_process& engine, const std::string& text) {
  return wait_until([&] { return engine.log().find(text) != std::string::npos; });
}

// Where the last `marker` starts in `text`; -1 when it has none.
long last(const std::string& text, const std::string& marker) {
  const size_t at = text.rfind(marker);
  return at == std::string::npos ? -1 : static_cast<long>(at);
}

TEST(EngineLoop, WithoutClientsTheWaitEndsEveryFiveSeconds) {
  engine_process engine({"-m", "0x40"});
  EXPECT_TRUE(log_shows(engine, "select timeout.\n")) << engine.log();
}

TEST(EngineLoop, EndedBackgroundProgramIsReapedWithoutAnotherClient) {
  engine_process engine({"-m", "0x60"});
  EXPECT_EQ(engine.exchange(canonical_request("<daemon>\n<start>\n/bin/sh\n-c\nexit 3\n</start>\n"
                                              "</daemon>\n")),
            "1\n");
  // The child's end interrupts the wait for the next client: the reap
  // follows the signal (or the start request), never the end of that wait
  // (5 s), however long the child takes to end.
  ASSERT_TRUE(log_shows(engine, "reap 1 (")) << engine.log();
  const std::string log = engine.log();
  const std::string before = log.substr(0, log.find("reap 1 ("));
  EXPECT_GT(std::max(last(before, "pending signal?"), last(before, "select hit.\n")),
            last(before, "select timeout.\n"))
      << log;
}

TEST(EngineShutdown, QuitGetsNoReplyAndExitsZero) {
  engine_process engine;
  EXPECT_EQ(engine.exchange(canonical_request("<quit>\n</quit>\n")), "");
  EXPECT_EQ(engine.wait_exit(kPatienceSeconds), 0);
  EXPECT_EQ(engine.log().find("Timeout."), std::string::npos);
}

TEST(EngineShutdown, ClientInTheBacklogAfterQuitIsNeverServed) {
  engine_process engine;
  unique_fd first(connect_unix(engine.socket_path()));
  ASSERT_GE(first.get(), 0);
  unique_fd second(connect_unix(engine.socket_path()));
  ASSERT_GE(second.get(), 0);
  // Requests are taken in the order they complete: the second one's closing
  // tag comes only once the quit is done.
  const std::string late = canonical_request(
      "<variable>\n<put>\nlate=1\n</put>\n<get>\nversion\n</get>\n</variable>\n");
  const size_t tag = late.size() - std::string("</client>\n").size();
  ASSERT_TRUE(write_all(second.get(), late.substr(0, tag)));
  ASSERT_TRUE(write_all(first.get(), canonical_request("<quit/>\n")));
  EXPECT_EQ(read_until_eof(first.get(), kPatienceSeconds), "");
  write_all(second.get(), late.substr(tag));
  EXPECT_EQ(engine.wait_exit(kPatienceSeconds), 0);
  EXPECT_EQ(read_until_eof(second.get(), kPatienceSeconds), "");
}

// The real uid and the thread count of every process, from /proc.
struct process_entry {
  uid_t uid;
  int threads;
};
std::vector<process_entry> all_processes() {
  std::vector<process_entry> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = read_file(entry.path().string() + "/status");
    const size_t uid_at = status.find("\nUid:");
    const size_t threads_at = status.find("\nThreads:");
    if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
    found.push_back({static_cast<uid_t>(strtoul(status.c_str() + uid_at + 5, nullptr, 10)),
                     atoi(status.c_str() + threads_at + 9)});
  }
  return found;
}

// Threads and processes that run as `uid`: what its process limit counts.
int tasks_of(uid_t uid) {
  int tasks = 0;
  for (const process_entry& p : all_processes())
    if (p.uid == uid) tasks += p.threads;
  return tasks;
}

// A uid that no account names and no process runs as, so that the process
// limit of a test's engine counts that engine alone.
uid_t unused_uid() {
  for (uid_t uid = 40000 + getpid() % 20000;; ++uid)
    if (getpwuid(uid) == nullptr && tasks_of(uid) == 0) return uid;
}

// Sets the soft process limit of process `pid`, which runs as `user`, to
// `limit` (at most its hard limit), from a child acting as that user: without CAP_SYS_RESOURCE only
// a process's own user may change its limits. True when the child did.
bool set_process_limit(pid_t pid, uid_t user, rlim_t limit) {
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(1);
    struct rlimit lim;
    if (prlimit(pid, RLIMIT_NPROC, nullptr, &lim) != 0) _exit(2);
    lim.rlim_cur = std::min(limit, lim.rlim_max);
    _exit(prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 3);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A screen that holds its page while the file "hold" exists in `dir`, until
// a line comes through the FIFO "release" there. It uses shell builtins
// only, so that it starts no process of its own. Whatever way the test
// ends, the screen is let go.
class held_screen {
 public:
  held_screen(const std::string& dir, uid_t user) : dir_(dir), path_(dir + "/held.cgi") {
    std::ofstream(path_) << "#!/bin/sh\nif [ -e " << dir << "/hold ]; then : > " << dir
                         << "/started; read line < " << dir << "/release; fi\n"
                         << "printf 'Content-type: text/html\\n\\n<p>served</p>\\n'\n";
    std::ofstream(dir + "/hold").close();
    ready_ = chmod(path_.c_str(), 0755) == 0 && mkfifo((dir + "/release").c_str(), 0600) == 0 &&
             chown((dir + "/release").c_str(), user, user) == 0;
  }
  ~held_screen() { release(); }

  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }

  // Waits (minutes at most) until the screen holds its page.
  bool wait_until_holding() const {
    return wait_until([&] { return std::filesystem::exists(dir_ + "/started"); },
                      kPatienceSeconds);
  }

  // Lets a held page go, and any later run through. False when no screen
  // was holding one (the open does not wait for a reader).
  bool release() {
    std::filesystem::remove(dir_ + "/hold");
    unique_fd fifo(open((dir_ + "/release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return fifo && write_all(fifo.get(), "go\n");
  }

 private:
  std::string dir_;
  std::string path_;
  bool ready_ = false;
};

// A page worker thread that could not start (the engine's user at its
// process limit) stopped the engine, which then left a page unanswered and
// exited 0 as if asked to quit, so it was not started again.
TEST(EngineShutdown, PageWorkerThatCannotStartDoesNotStopTheEngine) {
  // Root is not bound by a process limit: the engine runs as a user of its own.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
  const uid_t user = unused_uid();
  engine_process engine({}, "", user);
  const std::string page_request = canonical_request(
      "<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n</env>\n<post></post>\n"
      "</html_access>\n");
  const std::string served = "Content-type: text/html\n\n<p>served</p>\n";
  std::future<std::string> held;
  held_screen screen(engine.dir(), user);
  ASSERT_TRUE(screen.ready());
  ASSERT_EQ(engine.exchange(canonical_request("<screen>\n<addend>\n" + screen.path() +
                                              "\n</addend>\n</screen>\n")),
            "");

  held = std::async(std::launch::async, [&] { return engine.exchange(page_request); });
  ASSERT_TRUE(screen.wait_until_holding()) << "the screen did not start";
  // The engine, its worker and the held screen are all the user may run now.
  ASSERT_TRUE(set_process_limit(engine.pid(), user, tasks_of(user)));

  // The worker busy with the held page, a second page needs a new thread.
  EXPECT_EQ(engine.exchange(page_request), please_wait(screen.path()));
  const std::string log = engine.log();
  EXPECT_NE(log.find("pthread_create failed: rc (" + std::to_string(EAGAIN) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" -- No page worker could start (" + std::string(strerror(EAGAIN)) +
                     "): \"Please Wait\" sent\n"),
            std::string::npos)
      << log;

  ASSERT_TRUE(screen.release()) << "the held screen no longer reads";
  EXPECT_EQ(held.get(), served);
  ASSERT_TRUE(set_process_limit(engine.pid(), user, RLIM_INFINITY));
  EXPECT_EQ(engine.exchange(page_request), served);
  EXPECT_EQ(engine.quit(), 0);
  EXPECT_EQ(engine.log().find("Timeout."), std::string::npos);
}

// Runs `request` as user `uid` against the socket and returns the reply.
std::string exchange_as(uid_t uid, gid_t gid, const std::string& socket_path,
                        const std::string& request) {
  unique_pipe output;
  if (!output.open(0)) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    output.read_end.reset();
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    int fd = connect_unix(socket_path);
    if (fd < 0) _exit(4);
    write_all(fd, request);
    std::string reply = read_until_eof(fd, kPatienceSeconds);
    write_all(output.write_end.get(), reply);
    _exit(0);
  }
  output.write_end.reset();
  std::string reply = read_until_eof(output.read_end.get(), kPatienceSeconds);
  output.read_end.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return reply;
}

class EngineAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  const std::string request_ =
      canonical_request("<daemon>\n<start>\n/bin/true\n</start>\n</daemon>\n");
};

TEST_F(EngineAccess, OtherUsersAreRefusedAndNothingRuns) {
  engine_process engine;
  EXPECT_EQ(exchange_as(uid_, gid_, engine.socket_path(), request_),
            "Access denied: the install engine does not serve uid " + std::to_string(uid_) +
                ".\n");
  EXPECT_NE(engine.log().find(" -- Refused client: uid " + std::to_string(uid_)),
            std::string::npos);
  // Nothing was started: the first start of the engine's own user gets id 1.
  EXPECT_EQ(engine.exchange(request_), "1\n");
  // The refused client left the usage counter balanced: quit waits for nobody
  // (else it gives up waiting after ten seconds and says so, at any level).
  EXPECT_EQ(engine.quit(), 0);
  EXPECT_EQ(engine.log().find("Timeout.  Ignoring lock and terminating!"), std::string::npos);
}

TEST_F(EngineAccess, FullyAdmittedUserOrGroupIsServed) {
  for (const std::string& who : {std::string("nobody"), "@" + std::to_string(gid_)}) {
    SCOPED_TRACE(who);
    engine_process engine({"-A", who});
    EXPECT_EQ(exchange_as(uid_, gid_, engine.socket_path(), request_), "1\n");
  }
}

// The account admitted with -a (the web server's) could start any program as
// the engine's user with a daemon request or a screen named "../...": it is
// now served page requests and nothing else.
TEST_F(EngineAccess, WebServerAccountIsServedPagesOnly) {
  for (const std::string& who : {std::string("nobody"), "@" + std::to_string(gid_)}) {
    SCOPED_TRACE(who);
    engine_process engine({"-a", who});
    const std::string screen = engine.dir() + "/page.cgi";
    std::ofstream(screen) << "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>page</p>\\n'\n";
    ASSERT_EQ(chmod(screen.c_str(), 0755), 0);
    ASSERT_EQ(engine.exchange(
                  canonical_request("<screen>\n<addend>\n" + screen + "\n</addend>\n</screen>\n")),
              "");
    ASSERT_EQ(
        engine.exchange(canonical_request("<variable>\n<put>\nkept=1\n</put>\n</variable>\n")), "");
    const std::string denied =
        "Access denied: the install engine serves this user page requests only.\n";
    struct Case {
      const char* kind;
      std::string block;
    };
    const Case cases[] = {
        {"SCREEN_ACCESS", "<screen>\n<addend>\n/bin/true\n</addend>\n<status/>\n</screen>\n"},
        {"VAR_ACCESS", "<variable>\n<put>\nkept=2\n</put>\n<get>\nkept\n</get>\n</variable>\n"},
        {"VAR_ACCESS", "<variable>\n<save>\n" + engine.dir() + "/saved\n</save>\n</variable>\n"},
        {"DAEMON", "<daemon>\n<start>\n/bin/true\n</start>\n</daemon>\n"},
        {"AUTOMATE", "<automate>\n<go/>\n<status/>\n</automate>\n"},
        {"QUIT", "<quit/>\n"},
        // A page request does not carry another block through.
        {"DAEMON",
         "<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n</env>\n<post></post>\n"
         "</html_access>\n<daemon>\n<start>\n/bin/true\n</start>\n</daemon>\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.block);
      EXPECT_EQ(exchange_as(uid_, gid_, engine.socket_path(), canonical_request(c.block)), denied);
      EXPECT_NE(engine.log().find(" -- Refused request: client (pid 4242) is served page "
                                  "requests only, not " +
                                  std::string(c.kind) + "\n"),
                std::string::npos);
    }
    // A page request is served.
    EXPECT_EQ(exchange_as(uid_, gid_, engine.socket_path(),
                          canonical_request("<html_access REQUEST=\"GET\">\n<args>\n</args>\n"
                                            "<env>\n</env>\n<post></post>\n</html_access>\n")),
              "Content-type: text/html\n\n<p>page</p>\n");
    // Nothing the refused requests asked for was done.
    EXPECT_EQ(engine.exchange(canonical_request("<screen>\n<status/>\n</screen>\n")),
              "* " + screen + " ()\n(none)\n");
    EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\nkept\n</get>\n</variable>\n")),
              "1");
    EXPECT_FALSE(std::filesystem::exists(engine.dir() + "/saved"));
    EXPECT_EQ(engine.exchange(request_), "1\n");
    EXPECT_EQ(engine.quit(), 0);
  }
}

// The web server's account could send a page request whose environment
// held LD_PRELOAD or PATH of its own: every screen program then loaded its
// library, or ran its programs, as the engine's user (root).
TEST_F(EngineAccess, PageRequestEnvironmentCarriesOnlyWhatThePeerMayPass) {
  struct Case {
    const char* option;
    std::string shown;  // LD_PRELOAD|PATH|EVIL|QUERY_STRING as the screen saw them
  };
  const char* path = getenv("PATH");
  const std::string engine_path = path != nullptr ? path : "/bin:/usr/bin";
  const Case cases[] = {
      {"-a", "unset|" + engine_path + "|unset|q=1"},
      {"-A", "unset|" + engine_path + "|1|q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    engine_process engine({c.option, "nobody"});
    const std::string screen = engine.dir() + "/env.cgi";
    std::ofstream(screen)
        << "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>%s|%s|%s|%s</p>\\n' "
           "\"${LD_PRELOAD-unset}\" \"$PATH\" \"${EVIL-unset}\" "
           "\"$QUERY_STRING\"\n";
    ASSERT_EQ(chmod(screen.c_str(), 0755), 0);
    ASSERT_EQ(engine.exchange(
                  canonical_request("<screen>\n<addend>\n" + screen + "\n</addend>\n</screen>\n")),
              "");
    EXPECT_EQ(exchange_as(uid_, gid_, engine.socket_path(),
                          canonical_request("<html_access REQUEST=\"GET\">\n<env>\n"
                                            "LD_PRELOAD=" +
                                            engine.dir() + "/own.so\nPATH=" + engine.dir() +
                                            "\nEVIL=1\nQUERY_STRING=q=1\n</env>\n"
                                            "</html_access>\n")),
              "Content-type: text/html\n\n<p>" + c.shown + "</p>\n");
    const std::string log = engine.log();
    EXPECT_NE(log.find(" -- Page request environment entry LD_PRELOAD (pid 4242) dropped: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" -- Page request environment entry PATH (pid 4242) dropped: "),
              std::string::npos)
        << log;
    // Never a value.
    EXPECT_EQ(log.find("own.so"), std::string::npos) << log;
  }
}

// A peer served pages only may send no more than its own, smaller limit.
TEST_F(EngineAccess, PagesOnlyPeerHasTheSmallerRequestLimit) {
  engine_process engine({"-a", "nobody", "-p", "64K"});
  const std::string screen = engine.dir() + "/post.cgi";
  std::ofstream(screen) << "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>%s</p>\\n' "
                           "\"$CONTENT_LENGTH\"\n";
  ASSERT_EQ(chmod(screen.c_str(), 0755), 0);
  ASSERT_EQ(engine.exchange(
                canonical_request("<screen>\n<addend>\n" + screen + "\n</addend>\n</screen>\n")),
            "");
  const std::string request =
      canonical_request("<html_access REQUEST=\"GET\">\n<post>" + std::string(70000, 'b') +
                        "</post>\n</html_access>\n");
  EXPECT_EQ(exchange_as(uid_, gid_, engine.socket_path(), request), "");
  EXPECT_NE(engine.log().find(" sent a request over 65536 bytes (the limit of a peer served "
                              "pages only): connection dropped, nothing done\n"),
            std::string::npos)
      << engine.log();
  // The engine's own user is served the same request.
  EXPECT_EQ(engine.exchange(request), "Content-type: text/html\n\n<p></p>\n");
}

}  // namespace
