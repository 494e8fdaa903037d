// Who may talk to the engine. The socket file is open to every local user,
// and a daemon request starts programs as the engine's user, so each accepted
// peer is checked by its kernel-reported credentials: the engine's own user
// and root are served, plus at most one more user or group named on the
// command line (the web server's account).
#ifndef KDL_ENGINE_PEER_POLICY_H_
#define KDL_ENGINE_PEER_POLICY_H_

#include <sys/types.h>

#include <string>

class peer_policy {
 public:
  // Serves `own_uid` and uid 0.
  explicit peer_policy(uid_t own_uid);

  // Admits one more user or group. `who` is a user name or a numeric uid, or
  // "@" followed by a group name or a numeric gid. Returns false with `err`
  // filled when the name is unknown.
  bool admit(const char* who, std::string* err);

  // True when a peer with these credentials is served: its uid is the
  // engine's, 0 or the admitted user; or its primary group, or a
  // supplementary group of its user, is the admitted group.
  bool admits(uid_t uid, gid_t gid) const;

  // The credentials of the peer connected on `fd`. Returns false with `err`
  // filled when the kernel cannot tell.
  static bool peer_credentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid, std::string* err);

 private:
  bool member_of_admitted_group(uid_t uid, gid_t gid) const;

  uid_t own_uid_;
  bool has_user_ = false;
  uid_t user_ = 0;
  bool has_group_ = false;
  gid_t group_ = 0;
};

#endif  // KDL_ENGINE_PEER_POLICY_H_
