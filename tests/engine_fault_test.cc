// What a hostile local user can do at the engine's socket: the engine runs
// as root (or, where a process limit must bind, as a user of its own) and
// admits nobody for page requests; the attacker is a process of ours that
// has become nobody. Every wait is bounded and says what it waited for.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "client_runner.h"
#include "engine_harness.h"
#include "fifo_release.h"
#include "process_awaits_input.h"
#include "gtest/gtest.h"
#include "private_mount.h"
#include "sanitizers.h"
#include "text_lines.h"
#include "unique_fd.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// How long any one program or exchange may take before the test gives up on
// it: far beyond what a working engine needs.
constexpr int kWaitSeconds = 120;

struct account {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct attack_result {
  int status = -1;     // the attacker's exit status; -1 when it was killed
  std::string report;  // what the attack returned
};

// Runs `attack` in a child process that has become `who` (no supplementary
// groups) and returns what it returned. A child still busy after `seconds`
// is killed; the failure names `what` it was doing.
attack_result run_as(const account& who, const std::function<std::string()>& attack, int seconds,
                     const std::string& what) {
  attack_result result;
  unique_pipe report;
  if (!report.open(O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    report.read_end.reset();
    if (setgroups(0, nullptr) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
        setresuid(who.uid, who.uid, who.uid) != 0)
      _exit(kChildSetupFailed);
    write_all(report.write_end.get(), attack());
    _exit(0);
  }
  report.write_end.reset();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return result;
  }
  bool timed_out = false;
  result.report = read_until_eof(report.read_end.get(), seconds, &timed_out);
  if (timed_out) {
    ADD_FAILURE() << "the attacker was still " << what << " after " << seconds << " s";
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Sends `request` on a connection of its own and returns the reply, or what
// went wrong.
std::string exchange_at(const std::string& socket_path, const std::string& request,
                        int seconds = kWaitSeconds) {
  unique_fd fd(connect_unix(socket_path));
  if (!fd) return std::string("(connect failed: ") + strerror(errno) + ")";
  write_all(fd.get(), request);
  bool timed_out = false;
  std::string reply = read_until_eof(fd.get(), seconds, &timed_out);
  return timed_out ? "(no end of reply within " + std::to_string(seconds) + " s) " + reply : reply;
}

// A GET page request as the web gateway writes it, with these arguments and
// environment lines.
std::string page_request(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  std::string block = "<html_access REQUEST=\"GET\">\n";
  if (!args.empty()) {
    block += "<args>\n";
    for (const std::string& arg : args) block += arg + "\n";
    block += "</args>\n";
  }
  block += "<env>\n";
  for (const std::string& line : env) block += line + "\n";
  return canonical_request(block + "</env>\n</html_access>\n");
}

// Sets a variable and reads it back in one exchange: "alive" when the engine
// still serves its clients.
std::string probe_reply(const engine_process& engine) {
  return exchange_at(engine.socket_path(),
                     canonical_request("<variable>\n<put>\nprobe=\"alive\"\n</put>\n<get>\nprobe\n"
                                       "</get>\n</variable>\n"),
                     30);
}

// The peak resident memory of a process (VmHWM), in KiB; -1 when unknown.
long peak_memory_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nVmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 7));
}

// The number of lines of the file at `path` holding `text`, read line by
// line (the file may be large).
size_t count_lines_with(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

// The end of a log, for failure messages.
std::string log_tail(const engine_process& engine) {
  const std::string log = engine.log();
  return log.size() <= 2000 ? log : "..." + log.substr(log.size() - 2000);
}

// The lines of the engine's log that hold none of `noise`, for failure
// messages.
std::string log_without(const engine_process& engine, const std::vector<std::string>& noise) {
  std::string kept;
  for (const std::string& line : split_lines(engine.log())) {
    bool is_noise = false;
    for (const std::string& part : noise)
      is_noise = is_noise || line.find(part) != std::string::npos;
    if (!is_noise) kept += line + "\n";
  }
  return kept;
}

// Keeps a process stopped for as long as it lives.
class stopped_process {
 public:
  explicit stopped_process(pid_t pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
  ~stopped_process() { kill(pid_, SIGCONT); }
  stopped_process(const stopped_process&) = delete;
  stopped_process& operator=(const stopped_process&) = delete;

 private:
  pid_t pid_;
};

// A program started in the background, with KDL_INSTALLER_SOCKET naming
// `socket_path` and its outputs in files of `out_dir`; killed if it still
// runs when the object goes.
class background_program {
 public:
  background_program(const std::vector<std::string>& argv, const std::string& socket_path,
                     const std::string& out_dir)
      : err_path_(out_dir + "/stderr") {
    std::vector<std::string> env = {"KDL_INSTALLER_SOCKET=" + socket_path};
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (strncmp(*entry, "KDL_INSTALLER_SOCKET=", 21) != 0) env.push_back(*entry);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs, env_ptrs;
    for (std::string& arg : args) arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);
    for (std::string& entry : env) env_ptrs.push_back(entry.data());
    env_ptrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc =
        posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << args[0] << ": " << strerror(rc);
      pid_ = -1;
    }
  }
  ~background_program() {
    if (pid_ > 0) wait(0);
  }
  background_program(const background_program&) = delete;
  background_program& operator=(const background_program&) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_path_); }

  // Waits up to `seconds` for the program to end. Returns its exit status,
  // 128 + the signal that ended it, or -1 when it was still running (it is
  // killed then).
  int wait(int seconds) {
    if (pid_ <= 0) return -1;
    const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (clock_type::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
};

// Holds a process under ptrace from construction, so that it can be killed
// at the moment it is about to answer the next client it accepts.
class answer_trap {
 public:
  explicit answer_trap(pid_t pid) : pid_(pid) {
    if (ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
      ADD_FAILURE() << "ptrace(PTRACE_SEIZE): " << strerror(errno);
      return;
    }
    attached_ = true;
    int status = 0;
    if (ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0 ||
        !wait_for_stop(clock_type::now() + std::chrono::seconds(kWaitSeconds), &status))
      ADD_FAILURE() << "the engine did not stop for its tracer within " << kWaitSeconds << " s";
  }
  // Lets go of a process still alive; it is stopped for its tracer then.
  ~answer_trap() {
    if (attached_ && !killed_) ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  }
  answer_trap(const answer_trap&) = delete;
  answer_trap& operator=(const answer_trap&) = delete;

  // Lets the process run until it is about to answer the first connection
  // it accepts from now on (a write, send, shutdown or close of it), and
  // kills it there. False, the process killed all the same, when it did not
  // come to that within `seconds`.
  bool kill_when_answering(int seconds) {
    const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    long entered = -1;     // the call of the last entry stop
    long connection = -1;  // the accepted connection
    bool answering = false;
    struct __ptrace_syscall_info call;
    while (attached_ && !answering && next_call(deadline, &call)) {
      if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
        entered = static_cast<long>(call.entry.nr);
        answering = connection >= 0 && answers(entered) &&
                    static_cast<long>(call.entry.args[0]) == connection;
      } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && connection < 0 && accepts(entered) &&
                 call.exit.is_error == 0) {
        connection = static_cast<long>(call.exit.rval);
      }
    }
    kill(pid_, SIGKILL);
    killed_ = true;
    return answering;
  }

 private:
  static bool accepts(long call) { return call == SYS_accept || call == SYS_accept4; }
  static bool answers(long call) {
    return call == SYS_write || call == SYS_writev || call == SYS_sendto || call == SYS_sendmsg ||
           call == SYS_shutdown || call == SYS_close;
  }

  // Waits for the next stop without collecting an end (the engine's owner
  // does that). False when the process ended or `deadline` passed.
  bool wait_for_stop(clock_type::time_point deadline, int* status) {
    for (;;) {
      siginfo_t info;
      memset(&info, 0, sizeof info);
      if (waitid(P_PID, pid_, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) return false;
      if (info.si_pid == pid_) {
        if (info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED) return false;
        return waitpid(pid_, status, __WALL) == pid_;
      }
      if (clock_type::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Resumes the process up to its next system call entry or exit, passing
  // on the signals sent to it meanwhile.
  bool next_call(clock_type::time_point deadline, struct __ptrace_syscall_info* call) {
    for (;;) {
      if (ptrace(PTRACE_SYSCALL, pid_, nullptr, pending_signal_) != 0) return false;
      pending_signal_ = 0;
      int status = 0;
      if (!wait_for_stop(deadline, &status)) return false;
      const int signal = WSTOPSIG(status);
      if (signal == (SIGTRAP | 0x80))
        return ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof *call, call) > 0;
      // Event stops (the interrupt, a group stop) are passed over.
      if (status >> 16 == 0) pending_signal_ = signal;
    }
  }

  pid_t pid_;
  bool attached_ = false;
  bool killed_ = false;
  int pending_signal_ = 0;
};

// A user and group id that name no account and own no process, for an
// engine whose process limit nothing else may share.
account unused_account() {
  std::set<uid_t> busy;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string status = read_file(entry.path().string() + "/status");
    const size_t at = status.find("\nUid:");
    if (at != std::string::npos) busy.insert(static_cast<uid_t>(atol(status.c_str() + at + 5)));
  }
  // Apart from another run of this test at the same time.
  for (uid_t id = 40000 + static_cast<uid_t>(getpid() % 1000);; ++id) {
    if (busy.count(id) == 0 && getpwuid(id) == nullptr && getgrgid(id) == nullptr)
      return {id, static_cast<gid_t>(id)};
  }
}

// Some machines keep /dev/null to root (mode 0600), and an engine of another
// user cannot start without it: the engine then gets a mount namespace of
// its own, where a node of the same device, open to all, made in `dir`
// stands over /dev/null. Runs in the engine's process before exec.
bool dev_null_open_to_all(const std::string& dir) {
  struct stat null_device;
  if (stat("/dev/null", &null_device) != 0) return false;
  if ((null_device.st_mode & 0666) == 0666) return true;
  const std::string node = dir + "/null";
  return enter_private_mount_namespace().empty() &&
         mknod(node.c_str(), S_IFCHR | 0666, null_device.st_rdev) == 0 &&
         chmod(node.c_str(), 0666) == 0 &&
         mount(node.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0;
}

// Opens `count` connections at once, sends a page request on each, then
// creates `gate_file` and reads the replies. Returns what happened.
std::string flood_with_pages(const std::string& socket_path, const std::string& gate_file,
                             size_t count) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < count + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, count + 64);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const std::string request = page_request({}, {"HTTP_USER_AGENT=flood"});
  std::vector<unique_fd> connections;
  size_t refused = 0;
  auto last_accepted = clock_type::now();
  while (connections.size() + refused < count) {
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::string("socket: ") + strerror(errno);
    if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
      last_accepted = clock_type::now();
      send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
      connections.push_back(std::move(fd));
    } else if (errno == EAGAIN && clock_type::now() - last_accepted < std::chrono::seconds(10)) {
      // The backlog is full: the engine takes connections more slowly
      // than they come; try again once it has taken some.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      ++refused;
    }
  }
  unique_fd gate(open(gate_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::vector<struct pollfd> waiting;
  for (const unique_fd& fd : connections) waiting.push_back({fd.get(), POLLIN, 0});
  std::vector<bool> answered(waiting.size(), false);
  size_t open_count = waiting.size();
  const auto deadline = clock_type::now() + std::chrono::seconds(kWaitSeconds);
  char buf[4096];
  while (open_count > 0 && clock_type::now() < deadline) {
    if (poll(waiting.data(), waiting.size(), 1000) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
      const ssize_t n = read(waiting[i].fd, buf, sizeof buf);
      if (n > 0) {
        answered[i] = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        waiting[i].fd = -1;
        --open_count;
      }
    }
  }
  size_t answered_count = 0;
  for (bool a : answered) answered_count += a;
  return std::to_string(connections.size()) + " connected, " + std::to_string(refused) +
         " not taken, " + std::to_string(answered_count) + " answered, " +
         std::to_string(open_count) + " still open after the wait";
}

// Holds `idle` connections that send nothing and `dripping` ones that send
// a page request a byte a second, until the file `stop_file` exists (or
// `seconds` have passed). Returns what it held.
std::string hold_connections(const std::string& socket_path, const std::string& stop_file,
                             size_t idle, size_t dripping, int seconds) {
  const std::string request = page_request({}, {"HTTP_USER_AGENT=slow"});
  std::vector<unique_fd> held, drips;
  for (size_t i = 0; i < idle + dripping; ++i) {
    unique_fd fd(connect_unix(socket_path));
    if (!fd) return "connection " + std::to_string(i) + " failed: " + strerror(errno);
    (i < idle ? held : drips).push_back(std::move(fd));
  }
  const auto end = clock_type::now() + std::chrono::seconds(seconds);
  size_t sent = 0;
  struct stat info;
  while (stat(stop_file.c_str(), &info) != 0 && clock_type::now() < end) {
    if (sent < request.size()) {
      for (const unique_fd& fd : drips) send(fd.get(), &request[sent], 1, MSG_NOSIGNAL);
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return std::to_string(held.size()) + " idle and " + std::to_string(drips.size()) +
         " dripping connections held, " + std::to_string(sent) + " bytes dripped";
}

// The rest of a screen that greets with the variable "greeting", using
// var-client, sed and cat; KDL_INSTALLER_SOCKET is set before.
const char kGreetingScreen[] =
    "export KDL_INSTALLER_SOCKET\n"
    "greeting=$(var-client greeting)\n"
    "printf 'Content-type: text/html\\n\\n'\n"
    "printf '<p>%s</p>\\n' \"$greeting\" | sed 's/hello/HELLO/' | cat\n";

// The rest of a screen that writes to the file $report how many bytes of
// HTTP_USER_AGENT and of each argument reached it.
const char kSizesScreen[] =
    "{ printf 'HTTP_USER_AGENT %s\\n' \"${#HTTP_USER_AGENT}\"\n"
    "  for a in \"$@\"; do printf 'argument %s\\n' \"${#a}\"; done\n"
    "} > \"$report\"\n"
    "printf 'Content-type: text/html\\n\\n<p>seen</p>\\n'\n";

// The rest of a screen that shows its page once the file $gate exists (two
// minutes at most).
const char kGatedScreen[] =
    "n=0\n"
    "while [ ! -e \"$gate\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n"
    "printf 'Content-type: text/html\\n\\n<p>flood</p>\\n'\n";

class EngineFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the engine runs as root and the attacker as nobody";
    const struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody to attack from";
    nobody_ = {pw->pw_uid, pw->pw_gid};
    ASSERT_FALSE(dir_.path().empty());
    // The engine's user and nobody reach what lies inside.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(std::filesystem::create_directories(dir_.path() + "/work"));
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // The engine's working directory.
  std::string work() const { return path("work"); }

  std::string screen(const std::string& name, const std::string& script) const {
    return dir_.write_file(name, script, 0755);
  }

  void add_screen(const engine_process& engine, const std::string& screen_path) const {
    EXPECT_EQ(engine.exchange(canonical_request("<screen>\n<addend>\n" + screen_path +
                                                "\n</addend>\n</screen>\n")),
              "");
  }

  // A page request sent by nobody; the reply, or what went wrong.
  std::string page_as_nobody(const engine_process& engine, const std::string& request) const {
    const std::string socket_path = engine.socket_path();
    return run_as(
               nobody_, [&] { return exchange_at(socket_path, request); }, kWaitSeconds + 10,
               "waiting for the reply to its page request")
        .report;
  }

  temp_dir dir_;
  account nobody_;
};

// Engine setup: screens find the clients (and the rest) through the PATH the
// engine hands them.
engine_process::setup clients_on_path() {
  return [](const std::string&) {
    const std::string bin = std::filesystem::path(VAR_CLIENT_BIN).parent_path().string();
    return setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1) == 0;
  };
}

// A page request's environment lines reached the screen program unfiltered:
// a web-server peer set LD_PRELOAD and PATH and ran its own code as the
// engine's user.
TEST_F(EngineFault, PageRequestChoosesTheScreensLibrariesAndPrograms) {
  const std::string library = path("attack/preload.so");
  ASSERT_TRUE(std::filesystem::create_directories(path("attack/bin")));
  ASSERT_TRUE(std::filesystem::copy_file(PRELOAD_MODULE, library));
  const std::vector<std::string> tools = {"cat", "sed", "var-client"};
  for (const std::string& tool : tools)
    dir_.write_file("attack/bin/" + tool,
                    "#!/bin/sh\n: > '" + path("attack/" + tool + ".ran") + "'\n", 0755);

  engine_process engine({"-a", "nobody"}, work(), 0, clients_on_path());
  add_screen(engine, screen("greeting.cgi", "#!/bin/sh\nKDL_INSTALLER_SOCKET='" +
                                                engine.socket_path() + "'\n" + kGreetingScreen));
  EXPECT_EQ(engine.exchange(
                canonical_request("<variable>\n<put>\ngreeting=\"hello\"\n</put>\n</variable>\n")),
            "");

  const std::string reply = page_as_nobody(
      engine, page_request({}, {"HTTP_USER_AGENT=fault-test", "LD_PRELOAD=" + library,
                                "PATH=" + path("attack/bin")}));
  EXPECT_EQ(reply, "Content-type: text/html\n\n<p>HELLO</p>\n");
  EXPECT_FALSE(std::filesystem::exists(library + ".ran"))
      << "the screen loaded the library the peer named in LD_PRELOAD";
  for (const std::string& tool : tools) {
    EXPECT_FALSE(std::filesystem::exists(path("attack/" + tool + ".ran")))
        << "the screen ran the peer's " << tool << " from the PATH it sent";
  }
}

// An argument or environment value of any length went to the screen whole;
// one beyond what exec takes kept the screen from starting at all.
TEST_F(EngineFault, PageRequestHandsHugeValuesToTheScreen) {
  constexpr size_t kHuge = (1 << 20) + 1;
  const std::string report = path("seen");
  engine_process engine({"-a", "nobody"}, work());
  add_screen(engine, screen("sizes.cgi", "#!/bin/sh\nreport='" + report + "'\n" + kSizesScreen));

  const std::string reply = page_as_nobody(
      engine,
      page_request({std::string(kHuge, 'a')}, {"HTTP_USER_AGENT=" + std::string(kHuge, 'u')}));
  EXPECT_EQ(reply, "Content-type: text/html\n\n<p>seen</p>\n") << log_tail(engine);
  ASSERT_TRUE(std::filesystem::exists(report)) << "the screen never ran";
  for (const std::string& line : split_lines(read_file(report))) {
    SCOPED_TRACE(line);
    EXPECT_LT(std::stoul(line.substr(line.find(' ') + 1)), kHuge) << "reached the screen whole";
  }
}

// Bytes outside any block were traced one log line per byte, so that a
// pages-only peer could fill the disk with a few megabytes of junk.
TEST_F(EngineFault, JunkOutsideBlocksFillsTheLog) {
  constexpr size_t kJunk = 10 << 20;
  // Under a sanitizer the engine keeps freed memory aside.
  constexpr long kPeakRiseLimitKib = kSanitized ? 768 << 10 : 64 << 10;
  engine_process engine({"-a", "nobody"}, work());
  const client_result set = run_client(VAR_CLIENT_BIN, {"var-client", "probe", "alive"},
                                       engine.socket_path(), kWaitSeconds);
  ASSERT_EQ(set.status, 0) << set.err;
  const long peak_before = peak_memory_kib(engine.pid());
  ASSERT_GT(peak_before, 0);

  const std::string socket_path = engine.socket_path();
  const attack_result junk = run_as(
      nobody_,
      [&] { return exchange_at(socket_path, std::string(kJunk, 'x') + "</client>\n", 300); }, 310,
      "waiting for the reply to its junk");
  EXPECT_EQ(junk.status, 0);

  const long peak_after = peak_memory_kib(engine.pid());
  EXPECT_LT(peak_after - peak_before, kPeakRiseLimitKib)
      << "peak memory rose from " << peak_before << " KiB to " << peak_after << " KiB";
  EXPECT_LE(count_lines_with(engine.log_path(), "Unknown Client Data"), 10u)
      << "the log holds a line per byte of junk";
  const client_result get =
      run_client(VAR_CLIENT_BIN, {"var-client", "probe"}, engine.socket_path(), kWaitSeconds);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "alive\n");
}

// A FIFO at the checkpoint path kept the engine waiting for a writer at
// start, for ever, with its socket already taking connections.
TEST_F(EngineFault, FifoAtTheCheckpointPathHangsStart) {
  const std::string fifo = path("checkpoint");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  engine_process engine({"-c", fifo}, work());
  EXPECT_EQ(probe_reply(engine), "alive") << "the engine does not answer after start";
  release_fifo_readers(fifo);
}

// Loading variables from a FIFO blocked the engine until a writer came, from
// /dev/zero it read for ever, and from a folder it reported success.
TEST_F(EngineFault, LoadOfAFifoADeviceOrAFolder) {
  const std::string fifo = path("variables.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"a FIFO", fifo},
      {"a device that never ends", "/dev/zero"},
      {"a folder", work()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_process engine({}, work());
    const client_result load = run_client(VAR_CLIENT_BIN, {"var-client", "--load", c.file},
                                          engine.socket_path(), kWaitSeconds);
    release_fifo_readers(fifo);
    EXPECT_EQ(load.status, 255) << "var-client --load " << c.file;
    EXPECT_NE(load.err, "") << "no reason given";
    EXPECT_EQ(probe_reply(engine), "alive") << "the engine does not answer after the load";
  }
}

// var-client exited 0 when the engine died after reading a change and
// before answering: a change never confirmed was reported as made.
TEST_F(EngineFault, ChangeNeverConfirmedIsReportedAsMade) {
  for (const bool request_read : {false, true}) {
    SCOPED_TRACE(request_read ? "engine killed after reading the request, before answering"
                              : "engine killed before taking the connection");
    engine_process engine({}, work());
    std::unique_ptr<answer_trap> trap;
    std::unique_ptr<stopped_process> stopped;
    if (request_read) {
      trap = std::make_unique<answer_trap>(engine.pid());
    } else {
      stopped = std::make_unique<stopped_process>(engine.pid());
    }
    background_program client({VAR_CLIENT_BIN, "name", "value"}, engine.socket_path(), dir_.path());
    if (request_read) {
      ASSERT_TRUE(trap->kill_when_answering(kWaitSeconds))
          << "the engine did not come to answer var-client within " << kWaitSeconds << " s";
    } else {
      ASSERT_TRUE(wait_until([&] { return process_awaits_input(client.pid()); }, kWaitSeconds))
          << "var-client did not come to wait for its reply within " << kWaitSeconds << " s";
      ASSERT_EQ(kill(engine.pid(), SIGKILL), 0);
    }
    const int status = client.wait(kWaitSeconds);
    EXPECT_NE(status, -1) << "var-client did not end within " << kWaitSeconds << " s";
    EXPECT_NE(status, 0) << "the change was reported as made";
    EXPECT_NE(client.err(), "") << "no reason given";
  }
}

// A client of an engine that stopped answering waited for the reply for ever,
// whatever KDL_CLIENT_TIMEOUT said.
TEST_F(EngineFault, ClientWaitsForEverOnAStoppedEngine) {
  engine_process engine({}, work());
  stopped_process stopped(engine.pid());
  child_options options;
  options.env = {"KDL_INSTALLER_SOCKET=" + engine.socket_path(), "KDL_CLIENT_TIMEOUT=2"};
  options.drop_env = [](const std::string& entry) {
    return entry.rfind("KDL_INSTALLER_SOCKET=", 0) == 0 ||
           entry.rfind("KDL_CLIENT_TIMEOUT=", 0) == 0;
  };
  options.seconds = kWaitSeconds;
  const child_result r = run_child({VAR_CLIENT_BIN, "probe"}, options);
  EXPECT_NE(r.status, -1) << "var-client still waited after " << kWaitSeconds << " s (killed)";
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err, "") << "no reason given";
}

// A thousand page requests at once: thread creation failed under the
// engine's process limit, and the engine quit ("pthread_create failed",
// then "Timeout.  Ignoring lock and terminating!", exit status 0).
TEST_F(EngineFault, PageFloodStopsTheEngine) {
  constexpr size_t kFlood = 1000;
  constexpr rlim_t kEngineProcessLimit = 300;
  // Root is not bound by a process limit: the engine runs as a user of its
  // own, which nothing else shares.
  const account engine_user = unused_account();
  const engine_process::setup limited = [engine_user](const std::string& engine_dir) {
    const struct rlimit processes = {kEngineProcessLimit, kEngineProcessLimit};
    return dev_null_open_to_all(engine_dir) &&
           chown(engine_dir.c_str(), engine_user.uid, engine_user.gid) == 0 &&
           setrlimit(RLIMIT_NPROC, &processes) == 0 && setgroups(0, nullptr) == 0 &&
           setresgid(engine_user.gid, engine_user.gid, engine_user.gid) == 0 &&
           setresuid(engine_user.uid, engine_user.uid, engine_user.uid) == 0;
  };
  // The flood opens the gate once every request is out; until then the
  // first page holds the page flow, and every other one waits for it.
  ASSERT_TRUE(std::filesystem::create_directories(path("gate")));
  ASSERT_EQ(chmod(path("gate").c_str(), 0777), 0);
  const std::string gate_file = path("gate/open");
  engine_process engine({"-a", "nobody"}, work(), 0, limited);
  ASSERT_TRUE(process_alive(engine.pid())) << engine.log();
  add_screen(engine, screen("gated.cgi", "#!/bin/sh\ngate='" + gate_file + "'\n" + kGatedScreen));

  const std::string socket_path = engine.socket_path();
  const attack_result flood = run_as(
      nobody_, [&] { return flood_with_pages(socket_path, gate_file, kFlood); }, kWaitSeconds + 60,
      "flooding the engine with page requests");
  EXPECT_EQ(flood.status, 0);
  if (!process_alive(engine.pid())) {
    const int status = engine.wait_exit(kWaitSeconds);
    FAIL() << "the engine ended under the flood (" << flood.report << ") with exit status "
           << status << "; its log, without the page lock's retries:\n"
           << log_without(engine, {"the lock", "web browser connecting"});
  }
  const std::string reply = page_as_nobody(engine, page_request({}, {}));
  EXPECT_EQ(reply.rfind("Content-type: text/html\n\n", 0), 0u)
      << "after the flood (" << flood.report << ") a page request got: " << reply;
}

// The engine read one client's request at a time: a hundred idle and a
// hundred one-byte-a-second connections of a user served pages only left
// every request of root unanswered for as long as they lasted.
TEST_F(EngineFault, SlowConnectionsOfAnotherUserHoldUpRoot) {
  ASSERT_TRUE(std::filesystem::create_directories(path("stop")));
  ASSERT_EQ(chmod(path("stop").c_str(), 0777), 0);
  const std::string stop_file = path("stop/now");
  engine_process engine({"-a", "nobody", "-m", "0x7", "-t", "600"}, work());
  const std::string socket_path = engine.socket_path();
  attack_result attack;
  std::thread attacker([&] {
    attack = run_as(
        nobody_, [&] { return hold_connections(socket_path, stop_file, 100, 100, kWaitSeconds); },
        kWaitSeconds + 30, "holding its connections");
  });
  // Every one of them is in the engine's hands before root asks.
  const bool all_taken = wait_until(
      [&] { return count_lines_with(engine.log_path(), "accept connection fd = ") >= 200; });
  std::vector<std::string> replies;
  for (int i = 0; i < 20 && all_taken; ++i) replies.push_back(probe_reply(engine));
  unique_fd stop(open(stop_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  attacker.join();
  ASSERT_TRUE(all_taken) << "the engine did not take the 200 connections: " << attack.report;
  EXPECT_EQ(attack.status, 0) << attack.report;
  for (const std::string& reply : replies) EXPECT_EQ(reply, "alive") << attack.report;
}

// One user's connections, and the memory its unfinished requests hold, are
// bounded: the connection past either bound is closed with a log line, and
// the engine goes on serving everyone else.
TEST_F(EngineFault, OneUsersConnectionsAndBufferedBytesAreBounded) {
  engine_process engine({"-a", "nobody", "-u", "4", "-b", "64K"}, work());
  const std::string socket_path = engine.socket_path();
  const attack_result attack = run_as(
      nobody_,
      [&] {
        std::vector<unique_fd> held;
        for (int i = 0; i < 4; ++i) held.emplace_back(connect_unix(socket_path));
        // The fifth is closed at once, without a word.
        unique_fd fifth(connect_unix(socket_path));
        std::string report = "fifth: [" + read_until_eof(fifth.get(), kWaitSeconds) + "]";
        // 40 KiB unfinished on each of two: the second goes past 64 KiB.
        const std::string part = std::string("<client>\n<html_access REQUEST=\"POST\">\n<post>") +
                                 std::string(40 << 10, 'p');
        write_all(held[0].get(), part);
        write_all(held[1].get(), part);
        report += " second: [" + read_until_eof(held[1].get(), kWaitSeconds) + "]";
        return report;
      },
      kWaitSeconds * 3, "holding its connections");
  EXPECT_EQ(attack.report, "fifth: [] second: []");
  EXPECT_EQ(
      count_lines_with(engine.log_path(), "refused: that user already holds 4 open connections"),
      1u)
      << engine.log();
  EXPECT_EQ(count_lines_with(engine.log_path(), "would hold over 65536 bytes"), 1u) << engine.log();
  EXPECT_EQ(probe_reply(engine), "alive");
}

}  // namespace
