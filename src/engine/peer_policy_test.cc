/*
 * Table-driven tests of peer_policy build a fresh policy for each case, with 1234 as the engine's
 * own uid. They check who is served at all and what each admission grants. They also check that
 * names are resolved through the system's user database and that unknown names fail with the exact
 * error text.
 */
#include "peer_policy.h"

#include <pwd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// With nothing admitted, only the own uid and root are served.
TEST(PeerPolicy, WhoIsServed) {
  struct Case {
    const char* name;
    std::vector<const char*> admitted;
    uid_t uid;
    gid_t gid;
    bool served;
  };
  const uid_t own = 1234;
  // The 4322 case shows that a uid is matched exactly, and the "@77" cases show that the primary
  // gid alone admits a peer.
  const std::vector<Case> cases = {
      {"the engine's own user", {}, own, 999, true},
      {"root", {}, 0, 0, true},
      {"anyone else", {}, 4321, 4321, false},
      {"an admitted uid", {"4321"}, 4321, 1, true},
      {"a uid next to the admitted one", {"4321"}, 4322, 1, false},
      {"an admitted group by number", {"@77"}, 4321, 77, true},
      {"a peer outside the admitted group", {"@77"}, 4321, 78, false},
      {"user and group both admitted", {"4321", "@77"}, 5000, 77, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_policy policy(own);
    std::string err;
    // A failed admit ends the whole test, since a policy missing an entry would make the case
    // meaningless.
    for (const char* who : c.admitted) ASSERT_TRUE(policy.admit(who, &err)) << err;
    EXPECT_EQ(policy.admits(c.uid, c.gid), c.served);
  }
}

// The account admitted with -a (the web server's) was served every request;
// it is served pages only, and -A admits a user or group fully.
TEST(PeerPolicy, WhatEachAdmissionGrants) {
  using admission = peer_policy::admission;
  struct Case {
    const char* name;
    std::vector<const char*> pages;
    std::vector<const char*> full;
    uid_t uid;
    gid_t gid;
    admission expected;
  };
  const uid_t own = 1234;
  // The first two cases admit the own uid and root for pages only, yet they still get full because
  // admission_of checks them before either set.
  const std::vector<Case> cases = {
      {"the engine's own user", {"1234"}, {}, own, 1, admission::full},
      {"root", {"@0"}, {}, 0, 0, admission::full},
      {"a user admitted for pages", {"4321"}, {}, 4321, 1, admission::pages},
      {"a group admitted for pages", {"@77"}, {}, 4321, 77, admission::pages},
      {"a user admitted fully", {}, {"4321"}, 4321, 1, admission::full},
      {"a group admitted fully", {}, {"@77"}, 4321, 77, admission::full},
      {"full admission outranks pages", {"@77"}, {"4321"}, 4321, 77, admission::full},
      {"pages for the user, full for another", {"4321"}, {"5000"}, 4321, 1, admission::pages},
      {"anyone else", {"4321"}, {"@77"}, 4322, 78, admission::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_policy policy(own);
    std::string err;
    for (const char* who : c.pages) ASSERT_TRUE(policy.admit(who, &err)) << err;
    for (const char* who : c.full) ASSERT_TRUE(policy.admit_fully(who, &err)) << err;
    EXPECT_EQ(policy.admission_of(c.uid, c.gid), c.expected);
    EXPECT_EQ(policy.admits(c.uid, c.gid), c.expected != admission::refused);
  }
}

// Depends on a "nobody" user existing and is skipped otherwise. The gid 12345 matches no admitted
// group, so the match comes from the user alone.
TEST(PeerPolicy, NamesAreResolved) {
  const struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  peer_policy policy(1234);
  std::string err;
  ASSERT_TRUE(policy.admit("nobody", &err)) << err;
  EXPECT_TRUE(policy.admits(pw->pw_uid, 12345));
}

// Each failing call overwrites err. The final check shows that failed admissions leave the policy
// refusing an unlisted peer.
TEST(PeerPolicy, UnknownNamesAreErrors) {
  peer_policy policy(1234);
  std::string err;
  EXPECT_FALSE(policy.admit("no-such-user-kdl", &err));
  EXPECT_EQ(err, "unknown user \"no-such-user-kdl\"");
  EXPECT_FALSE(policy.admit("@no-such-group-kdl", &err));
  EXPECT_EQ(err, "unknown group \"no-such-group-kdl\"");
  EXPECT_FALSE(policy.admit_fully("no-such-user-kdl", &err));
  EXPECT_EQ(err, "unknown user \"no-such-user-kdl\"");
  EXPECT_FALSE(policy.admits(4321, 4321));
}

}  // namespace
