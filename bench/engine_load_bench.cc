// The engine under load, measured against itself unloaded:
//  - root's exchange latency at the 99th percentile while another user holds
//    100 idle and 100 one-byte-a-second connections, against the same with
//    nobody else connected (goal: at most 2 times);
//  - 200 clients putting variables at once with a checkpoint (-c), against
//    the same without one (goal: at least 0.8 of the throughput, and a put's
//    99th percentile under 50 ms).
// Runs as root: the attacker is a process of its own that has become nobody.

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine_bench_support.h"
#include "quick_mode.h"
#include "run_times.h"

namespace {

using bench_clock = std::chrono::steady_clock;

const char kExchange[] =
    "<PPID>1</PPID>\n<client>\n<variable>\n<put>\nbench=value\n</put>\n<get>\nbench\n</get>\n"
    "</variable>\n</client>\n";

// Starts an engine on `path` with `args` after the log; returns its id.
pid_t start_engine_with(const std::string& path, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KDL_INSTALLER_SOCKET", path.c_str(), 1);
    const std::string log = path + ".log";
    std::vector<const char*> argv = {KDL_ENGINE_BIN, "-l", log.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(KDL_ENGINE_BIN, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  wait_for_socket(path);
  return pid;
}

// A process that has become nobody and holds 100 idle and 100 dripping
// connections to `path` until killed.
pid_t start_attacker(const std::string& path) {
  const struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    std::vector<unique_fd> held;
    for (int i = 0; i < 200; ++i) held.emplace_back(connect_to(path));
    const std::string request =
        "<client>\n<html_access REQUEST=\"GET\">\n<env>\nHTTP_USER_AGENT=slow\n</env>\n"
        "</html_access>\n</client>\n";
    for (size_t sent = 0;; sent = (sent + 1) % (request.size() - 10)) {
      for (int i = 100; i < 200; ++i) send(held[i].get(), &request[sent], 1, MSG_NOSIGNAL);
      sleep(1);
    }
  }
  // Time for every connection to be taken.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return pid;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// Each iteration: 200 exchanges in a row; its time is their 99th percentile.
// The engine of the latency rows serves nobody page requests, as a web
// installer serves its web server's account.
std::string attack_socket() { return bench_temp_path("attack.sock"); }

void root_latency(benchmark::State& state, bool attacked) {
  const std::string path = attack_socket();
  pid_t attacker = attacked ? start_attacker(path) : 0;
  if (attacker < 0) {
    state.SkipWithError("no user nobody");
    return;
  }
  for (auto _ : state) {
    std::vector<double> latencies;
    for (int i = 0; i < 200; ++i) {
      auto start = bench_clock::now();
      if (exchange_with(path, kExchange).empty()) {
        state.SkipWithError("empty reply");
        break;
      }
      latencies.push_back(std::chrono::duration<double>(bench_clock::now() - start).count());
    }
    state.SetIterationTime(percentile(latencies, 0.99));
  }
  if (attacker > 0) {
    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);
  }
}

void BM_RootExchangeP99Quiet(benchmark::State& state) { root_latency(state, false); }
void BM_RootExchangeP99Attacked(benchmark::State& state) { root_latency(state, true); }

std::string checkpoint_socket() { return bench_temp_path("checkpoint.sock"); }

// 200 clients at once, each making `kPuts` put-then-get exchanges; the
// iteration's time is the whole run. Counters: exchanges/s and the 99th
// percentile of one exchange.
constexpr int kClients = 200;
constexpr int kPuts = 10;

void put_throughput(benchmark::State& state, const std::string& path) {
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const std::string request = "<PPID>1</PPID>\n<client>\n<variable>\n<put>\nc" +
                                    std::to_string(c) + "=v\n</put>\n<get>\nc" + std::to_string(c) +
                                    "\n</get>\n</variable>\n</client>\n";
        for (int i = 0; i < kPuts; ++i) {
          auto start = bench_clock::now();
          if (exchange_with(path, request) != "v") ++failed;
          latencies[c].push_back(std::chrono::duration<double>(bench_clock::now() - start).count());
        }
      });
    }
    for (std::thread& t : clients) t.join();
    if (failed > 0) state.SkipWithError("an exchange failed");
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  }
  state.counters["exchanges/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kClients * kPuts, benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = percentile(all, 0.99) * 1e3;
}

void BM_Put200Checkpoint(benchmark::State& state) { put_throughput(state, checkpoint_socket()); }
void BM_Put200NoCheckpoint(benchmark::State& state) { put_throughput(state, engine_socket_path()); }

BENCHMARK(BM_RootExchangeP99Quiet)->UseManualTime()->Iterations(bench_quick_or(10, 5));
BENCHMARK(BM_RootExchangeP99Attacked)->UseManualTime()->Iterations(bench_quick_or(10, 5));
BENCHMARK(BM_Put200Checkpoint)->UseRealTime()->Iterations(bench_quick_or(5, 2));
BENCHMARK(BM_Put200NoCheckpoint)->UseRealTime()->Iterations(bench_quick_or(5, 2));

void print_summary(const run_time_reporter& times) {
  double quiet = 0, attacked = 0, on = 0, off = 0;
  if (times.seconds("BM_RootExchangeP99Quiet", &quiet) &&
      times.seconds("BM_RootExchangeP99Attacked", &attacked))
    printf(
        "\nroot exchange p99: quiet %.3f ms, under 200 slow connections %.3f ms, ratio %.2f "
        "(goal: at most 2)\n",
        quiet * 1e3, attacked * 1e3, attacked / quiet);
  if (times.seconds("BM_Put200Checkpoint", &on) && times.seconds("BM_Put200NoCheckpoint", &off))
    printf(
        "200 clients: %.0f exchanges/s with a checkpoint, %.0f without, ratio %.2f "
        "(goal: at least 0.8); see p99_ms above (goal: under 50)\n",
        kClients * kPuts / on, kClients * kPuts / off, off / on);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The attacker, as nobody, reaches the sockets inside.
  chmod(bench_temp_path("").c_str(), 0755);
  const pid_t with_checkpoint =
      start_engine_with(checkpoint_socket(), {"-c", bench_temp_path("state.ckpt")});
  const pid_t attacked = start_engine_with(attack_socket(), {"-a", "nobody", "-t", "600"});
  const int status = run_engine_benchmarks(argc, argv, "value", print_summary);
  for (pid_t pid : {with_checkpoint, attacked}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}
