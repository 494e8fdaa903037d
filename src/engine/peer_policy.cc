#include "peer_policy.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool parse_id(const char* text, unsigned long* id) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *id = strtoul(text, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

peer_policy::peer_policy(uid_t own_uid) : own_uid_(own_uid) {}

bool peer_policy::admit(const char* who, std::string* err) {
  unsigned long id = 0;
  if (who[0] == '@') {
    const char* name = who + 1;
    if (parse_id(name, &id)) {
      group_ = static_cast<gid_t>(id);
    } else if (const struct group* gr = getgrnam(name)) {
      group_ = gr->gr_gid;
    } else {
      *err = std::string("unknown group \"") + name + "\"";
      return false;
    }
    has_group_ = true;
    return true;
  }
  if (parse_id(who, &id)) {
    user_ = static_cast<uid_t>(id);
  } else if (const struct passwd* pw = getpwnam(who)) {
    user_ = pw->pw_uid;
  } else {
    *err = std::string("unknown user \"") + who + "\"";
    return false;
  }
  has_user_ = true;
  return true;
}

bool peer_policy::admits(uid_t uid, gid_t gid) const {
  if (uid == own_uid_ || uid == 0) return true;
  if (has_user_ && uid == user_) return true;
  return has_group_ && member_of_admitted_group(uid, gid);
}

bool peer_policy::member_of_admitted_group(uid_t uid, gid_t gid) const {
  if (gid == group_) return true;
  const struct passwd* pw = getpwuid(uid);
  if (pw == nullptr) return false;
  int count = 32;
  std::vector<gid_t> groups(count);
  while (getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) groups.resize(count);
  groups.resize(count);
  for (gid_t g : groups)
    if (g == group_) return true;
  return false;
}

bool peer_policy::peer_credentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid, std::string* err) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *err = std::string("getsockopt(SO_PEERCRED): ") + strerror(errno);
    return false;
  }
  *pid = cred.pid;
  *uid = cred.uid;
  *gid = cred.gid;
  return true;
}
