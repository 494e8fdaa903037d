// An engine with a checkpoint, killed at a random moment while many clients
// change variables, and started again from the checkpoint: every change that
// a client was told of is there. Requests that complete together share one
// checkpoint write, and their replies leave only after it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "engine_harness.h"
#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

constexpr int kRounds = 30;
constexpr int kWriters = 50;

// Sets "w<writer>" to `value` and reads it back in one exchange; true when
// the engine answered with the value, that is, confirmed the change.
bool put_confirmed(const std::string& socket_path, int writer, long value) {
  unique_fd fd(connect_unix(socket_path));
  if (!fd) return false;
  const std::string name = "w" + std::to_string(writer);
  const std::string text = std::to_string(value);
  if (!write_all(fd.get(), canonical_request("<variable>\n<put>\n" + name + "=" + text +
                                             "\n</put>\n<get>\n" + name +
                                             "\n</get>\n"
                                             "</variable>\n")))
    return false;
  return read_until_eof(fd.get(), kPatienceSeconds) == text;
}

TEST(EngineCheckpointCrash, NoConfirmedChangeIsLostWhenTheEngineIsKilled) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string checkpoint = dir.path() + "/state.ckpt";
  std::mt19937 random(35);
  // The last value each writer was told it stored; never goes down.
  std::vector<long> confirmed(kWriters, 0);
  long next_value = 1;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    engine_process engine({"-c", checkpoint});
    // What the previous engine confirmed survived its kill.
    for (int w = 0; w < kWriters; ++w) {
      const std::string stored = engine.exchange(canonical_request(
          "<variable>\n<get>\nw" + std::to_string(w) + "\n</get>\n</variable>\n"));
      const long value = stored.empty() ? 0 : std::stol(stored);
      EXPECT_GE(value, confirmed[w]) << "writer " << w << " was told " << confirmed[w]
                                     << " was stored; the restarted engine has " << stored;
    }
    if (HasFailure()) break;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    std::vector<std::atomic<long>> told(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      const long first = next_value + static_cast<long>(w) * 1000000;
      writers.emplace_back([&, w, first] {
        for (long value = first; !stop; ++value) {
          if (!put_confirmed(engine.socket_path(), w, value)) break;
          told[w] = value;
        }
      });
    }
    // Killed once some changes went through, at a moment chosen at random.
    wait_until([&] {
      long sum = 0;
      for (int w = 0; w < kWriters; ++w) sum += told[w] != 0;
      return sum > kWriters / 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    kill(engine.pid(), SIGKILL);
    engine.wait_exit(kPatienceSeconds);
    stop = true;
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w)
      if (told[w].load() != 0) confirmed[w] = told[w].load();
    next_value += 1000000L * kWriters;
  }
}

}  // namespace
