/*
 * Turns -a and -A names into one user and one group per level of admission, then classifies
 * connected peers by their uid and gid. admit and admit_fully both go through add. admission_of
 * tries the engine's uid and root first, then the fully admitted set, then the page set. Group
 * membership covers the peer's primary gid and its user's supplementary groups.
 */
#include "peer_policy.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Accepts only a non-empty string that strtoul reads to its end, so "12x" and "" are names, not
// ids. errno catches a value out of range.
bool parse_id(const char* text, unsigned long* id) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *id = strtoul(text, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

peer_policy::peer_policy(uid_t own_uid) : own_uid_(own_uid) {}

bool peer_policy::admit(const char* who, std::string* err) { return add(&pages_, who, err); }

bool peer_policy::admit_fully(const char* who, std::string* err) { return add(&full_, who, err); }

bool peer_policy::add(admitted* to, const char* who, std::string* err) {
  unsigned long id = 0;
  if (who[0] == '@') {
    const char* name = who + 1;
    // A number is tried before a lookup, so "@77" is gid 77 even if a group is named "77".
    if (parse_id(name, &id)) {
      to->group = static_cast<gid_t>(id);
    } else if (const struct group* gr = getgrnam(name)) {
      to->group = gr->gr_gid;
    } else {
      *err = std::string("unknown group \"") + name + "\"";
      return false;
    }
    // A later group for the same level replaces the earlier one; the same holds for users.
    to->has_group = true;
    return true;
  }
  if (parse_id(who, &id)) {
    to->user = static_cast<uid_t>(id);
  } else if (const struct passwd* pw = getpwnam(who)) {
    to->user = pw->pw_uid;
  } else {
    *err = std::string("unknown user \"") + who + "\"";
    return false;
  }
  to->has_user = true;
  return true;
}

peer_policy::admission peer_policy::admission_of(uid_t uid, gid_t gid) const {
  // Full admission is checked first, so a peer matching both sets is served fully.
  if (uid == own_uid_ || uid == 0 || matches(full_, uid, gid)) return admission::full;
  if (matches(pages_, uid, gid)) return admission::pages;
  return admission::refused;
}

bool peer_policy::matches(const admitted& who, uid_t uid, gid_t gid) {
  if (who.has_user && uid == who.user) return true;
  return who.has_group && member_of_group(who.group, uid, gid);
}

bool peer_policy::member_of_group(gid_t group, uid_t uid, gid_t gid) {
  if (gid == group) return true;
  // A uid with no passwd entry has no known supplementary groups, so only its primary gid could
  // match.
  const struct passwd* pw = getpwuid(uid);
  if (pw == nullptr) return false;
  int count = 32;
  std::vector<gid_t> groups(count);
  while (getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) groups.resize(count);
  groups.resize(count);
  for (gid_t g : groups)
    if (g == group) return true;
  return false;
}

bool peer_policy::peer_credentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid, std::string* err) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the peer process's pid, uid and gid as the kernel holds them for this
  // socket.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *err = std::string("getsockopt(SO_PEERCRED): ") + strerror(errno);
    return false;
  }
  *pid = cred.pid;
  *uid = cred.uid;
  *gid = cred.gid;
  return true;
}
