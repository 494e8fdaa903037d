// Load and faults: a hundred clients at once for twenty seconds, mixing
// variable puts and gets, screen requests and page requests, some of them
// giving up half-way, against one real engine. The engine's descriptors,
// threads, child processes and resident memory are read from /proc before
// and after.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"
#include "sanitizers.h"
#include "test_files.h"
#include "unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kClients = 100;
constexpr auto kRunTime = std::chrono::seconds(20);

// Under a sanitizer the engine keeps freed memory aside (AddressSanitizer's
// quarantine alone may hold 256 MiB); leaks are then the leak checker's to
// find, which writes to the engine's log at exit.
constexpr long kRssGrowthLimitKib = kSanitized ? 768 << 10 : 32 << 10;

// What /proc shows of a process.
struct process_view {
  int descriptors = 0;
  int threads = 0;
  long rss_kib = 0;
  int children = 0;
  int zombies = 0;  // children that ended and were not waited for
};

long status_field(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + name.size() + 2));
}

int count_entries(const std::string& dir) {
  int count = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count;
}

process_view look_at(pid_t pid) {
  process_view view;
  std::string base = "/proc/" + std::to_string(pid);
  view.descriptors = count_entries(base + "/fd");
  std::string status = read_file(base + "/status");
  view.threads = static_cast<int>(status_field(status, "Threads"));
  view.rss_kib = status_field(status, "VmRSS");
  DIR* d = opendir("/proc");
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != pid) continue;
    ++view.children;
    if (state == 'Z') ++view.zombies;
  }
  if (d != nullptr) closedir(d);
  return view;
}

// Polls until the engine is back to `before` in descriptors and threads with
// no child left (bounded); returns the last view.
process_view settled_view(pid_t pid, const process_view& before) {
  process_view now;
  wait_until([&] {
    now = look_at(pid);
    return now.descriptors <= before.descriptors && now.threads <= before.threads &&
           now.children == 0;
  });
  return now;
}

// Failures seen by the clients: counted, the first few kept.
class fault_log {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ <= 10) first_ += what.substr(0, 300) + "\n---\n";
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

class EngineLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdl-load-XXXXXX";
    dir_ = mkdtemp(pattern);
    // A form screen, as a page request sees the sample installer's.
    screen_ = dir_ + "/form.cgi";
    std::ofstream(screen_)
        << "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<form method=\"post\">"
           "<input type=\"text\" name=\"load\" value=\"v\"></form>\\n'\n";
    chmod(screen_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs one exchange and checks its reply; `client` and `round` make the
  // variable and value of this client's own.
  void one_exchange(const engine_process& engine, int client, int round, fault_log* faults) {
    const std::string name = "load-" + std::to_string(client);
    const std::string value = std::to_string(round);
    switch (round % 5) {
      case 0:
      case 1: {
        std::string reply = engine.exchange(canonical_request("<variable>\n<put>\n" + name + "=" +
                                                              value + "\n</put>\n<get>\n" + name +
                                                              "\n</get>\n</variable>\n"));
        if (reply != value) faults->add("put/get " + name + "=" + value + ": " + reply);
        break;
      }
      case 2: {
        std::string reply = engine.exchange(canonical_request("<screen>\n<status/>\n</screen>\n"));
        if (reply.find(screen_) == std::string::npos) faults->add("screen status: " + reply);
        break;
      }
      case 3: {
        std::string reply = engine.exchange(
            canonical_request("<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n</env>\n"
                              "<post></post>\n</html_access>\n"));
        // A busy page flow answers "Please Wait", as it does to any browser.
        if (reply.find("name=\"load\"") == std::string::npos &&
            reply.find("<title>Please Wait</title>") == std::string::npos)
          faults->add("page: " + reply);
        break;
      }
      default: {
        // A client that gives up half-way through its request.
        unique_fd fd(connect_unix(engine.socket_path()));
        if (!fd) {
          faults->add("connect failed");
          break;
        }
        write_all(fd.get(), "<PPID>1</PPID>\n<client>\n<variable>\n<put>\n" + name + "=");
        break;
      }
    }
  }

  std::string dir_;
  std::string screen_;
};

TEST_F(EngineLoad, HundredClientsForTwentySecondsLeaveNoTrace) {
  engine_process engine;
  engine.exchange(canonical_request("<screen>\n<addend>\n" + screen_ + "\n</addend>\n</screen>\n"));
  fault_log faults;
  // Warm up every kind once, so that what is made once and kept is in the
  // first view.
  for (int round = 0; round < 5; ++round) one_exchange(engine, 0, round, &faults);
  process_view before = settled_view(engine.pid(), look_at(engine.pid()));

  std::atomic<long> exchanges{0};
  std::atomic<int> most_zombies{0};
  auto deadline = clock_type::now() + kRunTime;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    // Every client makes at least one exchange, however slow the machine:
    // how many more fit into the run time is a matter of speed.
    clients.emplace_back([&, client] {
      int round = client;
      do {
        one_exchange(engine, client, round++, &faults);
        ++exchanges;
      } while (clock_type::now() < deadline);
    });
  }
  // Meanwhile: no ended child is left unwaited for long.
  while (clock_type::now() < deadline) {
    process_view now = look_at(engine.pid());
    if (now.zombies > most_zombies) most_zombies = now.zombies;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& c : clients) c.join();

  EXPECT_EQ(faults.count(), 0) << faults.first();
  process_view after = settled_view(engine.pid(), before);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.children, 0);
  EXPECT_EQ(after.zombies, 0);
  EXPECT_LE(most_zombies.load(), 5) << "ended screens were left unwaited for";
  EXPECT_LT(after.rss_kib - before.rss_kib, kRssGrowthLimitKib)
      << "resident memory grew from " << before.rss_kib << " KiB to " << after.rss_kib << " KiB";
  // The engine is still whole, and says nothing went wrong inside it.
  EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\nversion\n</get>\n</variable>\n")),
            "KDL 1.0");
  EXPECT_EQ(engine.quit(), 0);
  std::string log = engine.log();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("Timeout.  Ignoring lock and terminating!"), std::string::npos);
  printf(
      "%ld exchanges by %d clients in %lld s; engine before: %d fds, %d threads, %ld KiB; "
      "after: %d fds, %d threads, %ld KiB\n",
      exchanges.load(), kClients, static_cast<long long>(kRunTime.count()), before.descriptors,
      before.threads, before.rss_kib, after.descriptors, after.threads, after.rss_kib);
}

}  // namespace
