// The pairing of one browser with an installer served to another machine,
// kept in a private folder that the launcher makes and every gateway process
// shares (each request is a process of its own):
//   lock            taken (flock) around every look and change;
//   code.sha256     the digest of the pairing code printed on the console,
//                   written by the launcher; removed once the code is used;
//   session.sha256  the digest of the one session's cookie;
//   failures        the CLOCK_MONOTONIC seconds of recent wrong codes;
//   paused-until    the second until which pairing is paused.
// Only digests of the code and the cookie are kept.
#ifndef KDL_CLIENTS_PAIRING_STATE_H_
#define KDL_CLIENTS_PAIRING_STATE_H_

#include <string>

#include "unique_fd.h"

class PairingState {
 public:
  enum class Result { kPaired, kWrongCode, kPaused, kFailed };

  // Wrong codes within kFailureWindow seconds that pause pairing, and for
  // how long.
  static constexpr int kFailureLimit = 5;
  static constexpr long kFailureWindow = 60;
  static constexpr long kPause = 60;

  explicit PairingState(std::string dir) : dir_(std::move(dir)) {}
  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;

  // Takes the folder's lock for the life of this object. False, with `*err`
  // set, when the folder cannot be locked.
  bool lock(std::string* err);

  // True when `cookie` is the current session's. REQUIRES: lock().
  bool is_session(const std::string& cookie) const;

  // Tries `code` (as typed: see normalized_code). kPaired: the code was right,
  // `*cookie` holds the new session's cookie (which replaces any earlier
  // session) and the code is spent. kWrongCode: counted; the fifth within a
  // minute pauses pairing. kPaused: refused unseen while pairing is paused.
  // kFailed (`*err` set): the folder could not be read or written; nothing
  // changed. REQUIRES: lock().
  Result pair(const std::string& code, std::string* cookie, std::string* err);

  // The code as the launcher hashes it: spaces and dashes dropped, letters
  // upper case, and the look-alikes O, I and L read as 0, 1 and 1.
  static std::string normalized_code(const std::string& typed);

 private:
  std::string path(const char* name) const { return dir_ + "/" + name; }
  bool replace(const char* name, const std::string& text, std::string* err) const;
  bool count_failure(long now, std::string* err);

  std::string dir_;
  unique_fd lock_fd_;
};

#endif  // KDL_CLIENTS_PAIRING_STATE_H_
