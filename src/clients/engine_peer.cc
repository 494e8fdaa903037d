#include "engine_peer.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kdl_io.h"

namespace {

// The kernel's task flag set on entry to exit, before the process's
// descriptors are closed (include/linux/sched.h).
constexpr unsigned long kProcessExiting = 0x4;

enum class stat_read { ok, gone, unreadable };

stat_read read_stat(pid_t pid, process_stat* out) {
  std::string text;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!kdl_read_file(path.c_str(), &text))
    return errno == ENOENT ? stat_read::gone : stat_read::unreadable;
  return parse_process_stat(text.c_str(), out) ? stat_read::ok : stat_read::unreadable;
}

}  // namespace

bool parse_process_stat(const char* text, process_stat* out) {
  // "pid (comm) state ppid ...": the command name may hold spaces and
  // parentheses, so the fields start after the last ")".
  const char* p = strrchr(text, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
  p += 2;
  out->state = *p++;
  // state is field 3; flags is field 9, start time field 22.
  for (int field = 4; field <= 22; ++field) {
    if (*p != ' ') return false;
    ++p;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    // ppid, pgrp, session, tty and tpgid may be negative.
    if (end == p && *p == '-') value = strtoull(p + 1, &end, 10);
    if (end == p || errno != 0) return false;
    if (field == 9) out->flags = static_cast<unsigned long>(value);
    if (field == 22) out->start_time = value;
    p = end;
  }
  return true;
}

engine_peer::engine_peer(int fd) {
  struct ucred cred;
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) return;
  pid_ = cred.pid;
  process_stat stat;
  if (read_stat(pid_, &stat) == stat_read::ok) {
    have_start_time_ = true;
    start_time_ = stat.start_time;
  }
}

engine_peer::state engine_peer::now() const {
  if (pid_ <= 0) return state::unknown;
  if (have_start_time_) {
    process_stat stat;
    switch (read_stat(pid_, &stat)) {
      case stat_read::gone:
        return state::ended;
      case stat_read::unreadable:
        break;
      case stat_read::ok:
        if (stat.start_time != start_time_ || strchr("ZXx", stat.state) != nullptr ||
            (stat.flags & kProcessExiting) != 0) {
          return state::ended;
        }
        return state::running;
    }
  }
  // Without /proc a zombie still answers kill(), and a new process may have
  // the id: only "no such process" is certain.
  if (kill(pid_, 0) != 0 && errno == ESRCH) return state::ended;
  return state::unknown;
}
