// Who may talk to the engine, and what about. The socket file is open to
// every local user, and a daemon request or a screen name starts programs as
// the engine's user, so each accepted peer is checked by its kernel-reported
// credentials: the engine's own user and root are served fully; a user or
// group named with -a (the web server's account) is served page requests
// only; a user or group named with -A is served fully.
#ifndef KDL_ENGINE_PEER_POLICY_H_
#define KDL_ENGINE_PEER_POLICY_H_

#include <sys/types.h>

#include <string>

class peer_policy {
 public:
  // What a peer is served.
  enum class admission {
    refused,
    pages,  // page requests (what html-gateway sends) and nothing else
    full,   // every request
  };

  // Serves `own_uid` and uid 0 fully.
  explicit peer_policy(uid_t own_uid);

  // Admits one more user or group for page requests only. `who` is a user
  // name or a numeric uid, or "@" followed by a group name or a numeric gid.
  // Returns false with `err` filled when the name is unknown.
  bool admit(const char* who, std::string* err);

  // As admit, but the user or group is served every request.
  bool admit_fully(const char* who, std::string* err);

  // What a peer with these credentials is served: full for the engine's uid,
  // 0 and the fully admitted user or group; pages for the user or group
  // admitted for pages; refused otherwise. A group matches the peer's
  // primary group or a supplementary group of its user.
  admission admission_of(uid_t uid, gid_t gid) const;

  // True when a peer with these credentials is served at all.
  bool admits(uid_t uid, gid_t gid) const { return admission_of(uid, gid) != admission::refused; }

  // The credentials of the peer connected on `fd`. Returns false with `err`
  // filled when the kernel cannot tell.
  static bool peer_credentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid, std::string* err);

 private:
  // One user and one group admitted with the same rights.
  struct admitted {
    bool has_user = false;
    uid_t user = 0;
    bool has_group = false;
    gid_t group = 0;
  };
  static bool add(admitted* to, const char* who, std::string* err);
  static bool matches(const admitted& who, uid_t uid, gid_t gid);
  static bool member_of_group(gid_t group, uid_t uid, gid_t gid);

  uid_t own_uid_;
  admitted pages_;
  admitted full_;
};

#endif  // KDL_ENGINE_PEER_POLICY_H_
