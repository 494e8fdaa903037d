/*
 * Keeps the state of pairing one browser session in a folder of small files. The files are a lock
 * file, the hash of the pairing code, the hash of the session cookie, a list of recent failure
 * times and a pause end. pair checks a typed code against the stored hash and counts failures.
 * Once the count reaches kFailureLimit, it pauses pairing for kPause seconds. On success it stores
 * the hash of a fresh cookie and deletes the code hash, so a code pairs only once. Each file
 * change goes through replace.
 */
#include "pairing_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "kdl_io.h"
#include "secret_text.h"

namespace {

// Seconds on a clock that every process of the machine shares and that no
// one sets.
long monotonic_seconds() {
  // A monotonic clock cannot be set back, so changing the wall clock cannot shorten a pause or the
  // failure window.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec);
}

std::string read_text(const std::string& path) {
  std::string text;
  // A missing or unreadable file reads as empty, and trailing line feeds and spaces are dropped.
  if (!kdl_read_file(path.c_str(), &text)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool PairingState::lock(std::string* err) {
  // O_NOFOLLOW refuses a symbolic link in place of the lock file; the lock lasts as long as
  // lock_fd_ stays open.
  lock_fd_.reset(open(path("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd_) {
    *err = "open " + path("lock") + ": " + strerror(errno);
    return false;
  }
  // Waits for the exclusive lock, retrying only after a signal.
  while (flock(lock_fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      *err = "flock " + path("lock") + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

bool PairingState::is_session(const std::string& cookie) const {
  if (cookie.empty()) return false;
  // With no stored session hash, no cookie matches.
  std::string expected = read_text(path("session.sha256"));
  return !expected.empty() && same_secret(sha256_hex(cookie), expected);
}

// The text goes to NAME.new, is synced, then renamed over NAME, so a reader finds either the old
// whole file or the new one.
bool PairingState::replace(const char* name, const std::string& text, std::string* err) const {
  std::string target = path(name);
  std::string temp = target + ".new";
  unique_fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || kdl_write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
      rename(temp.c_str(), target.c_str()) != 0) {
    *err = "write " + target + ": " + strerror(errno);
    // On any failure the half-written temporary file is removed.
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool PairingState::count_failure(long now, std::string* err) {
  std::vector<long> recent;
  std::string text = read_text(path("failures"));
  // Reading stops at the first text that is not a number.
  for (const char* p = text.c_str(); *p != '\0';) {
    char* end = nullptr;
    long when = strtol(p, &end, 10);
    if (end == p) break;
    // Only failures younger than kFailureWindow seconds are kept.
    if (now - when < kFailureWindow) recent.push_back(when);
    p = end;
  }
  recent.push_back(now);
  // Reaching the limit writes the pause end and empties the failure list, so counting starts over
  // after the pause.
  if (static_cast<int>(recent.size()) >= kFailureLimit) {
    return replace("paused-until", std::to_string(now + kPause) + "\n", err) &&
           replace("failures", "", err);
  }
  std::string lines;
  for (long when : recent) lines += std::to_string(when) + "\n";
  return replace("failures", lines, err);
}

PairingState::Result PairingState::pair(const std::string& code, std::string* cookie,
                                        std::string* err) {
  long now = monotonic_seconds();
  std::string paused = read_text(path("paused-until"));
  // Until the stored monotonic time passes, no code is checked and no failure is counted.
  if (!paused.empty() && now < atol(paused.c_str())) return Result::kPaused;
  std::string expected = read_text(path("code.sha256"));
  std::string typed = normalized_code(code);
  // An empty stored hash, as after a successful pairing, makes every code a failure.
  if (expected.empty() || typed.empty() || !same_secret(sha256_hex(typed), expected)) {
    return count_failure(now, err) ? Result::kWrongCode : Result::kFailed;
  }
  std::string fresh;
  // Only the hash of the fresh cookie is stored; the cookie itself goes back to the caller.
  if (!random_hex(32, &fresh, err) || !replace("session.sha256", sha256_hex(fresh) + "\n", err)) {
    return Result::kFailed;
  }
  // If the code cannot be removed, the new session is removed too, so no session stands while the
  // code is still usable.
  if (unlink(path("code.sha256").c_str()) != 0) {
    *err = "remove " + path("code.sha256") + ": " + strerror(errno);
    unlink(path("session.sha256").c_str());
    return Result::kFailed;
  }
  // The failure list is cleared.
  replace("failures", "", err);
  *cookie = fresh;
  return Result::kPaired;
}

std::string PairingState::normalized_code(const std::string& typed) {
  std::string out;
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    out += c;
  }
  return out;
}
